#include "core/forwarding_fs.h"

#include <gtest/gtest.h>

#include "support/fake_remote_fs.h"
#include "support/faulty_fs.h"
#include "support/mem_fs.h"

namespace mivo {
namespace {

using testing::FakeRemoteFS;
using testing::FaultyFS;
using testing::MemFS;

// A remote filesystem whose own walk and path rules differ from the defaults, as SSHFS's do.
class OddRemoteFS : public FakeRemoteFS {
 public:
  using FakeRemoteFS::FakeRemoteFS;
  // Calls back once with a marker instead of walking, so a wrapper that walked by itself through
  // ReadDir would be noticed.
  Error WalkDir(const std::string& root, const WalkDirFunc& fn) override {
    return fn("walked by the target", nullptr, {});
  }
  std::string ToSlash(const std::string& path) const override { return "slashed " + path; }
  RunResult Run(const CancelCtx&, const std::string& name,
                const std::vector<std::string>& args) override {
    return {name + " ran remotely", {}};
  }
};

TEST(ForwardingFSTest, EveryCallReachesTheTarget) {
  auto target = std::make_shared<OddRemoteFS>(RemoteEndpoint{"me@box", "10.0.0.7:22"});
  target->Write("/p/a.txt", "alpha");
  ForwardingFS fs(target);
  EXPECT_EQ(fs.target(), target);

  EXPECT_EQ(fs.ReadFile("/p/a.txt").value(), "alpha");
  ASSERT_FALSE(fs.WriteFile("/p/b.txt", "bravo", 0600));
  EXPECT_EQ(target->ReadFile("/p/b.txt").value(), "bravo");
  EXPECT_EQ(fs.Stat("/p/b.txt")->mode & 0777, 0600u);
  EXPECT_EQ(fs.Lstat("/p/b.txt")->size, 5);
  EXPECT_EQ(fs.ReadDir("/p")->size(), 2u);
  EXPECT_EQ(fs.RealPath("/p/../p/a.txt").value(), "/p/a.txt");
  char buf[8];
  EXPECT_EQ((*fs.Open("/p/a.txt"))->Read(buf, sizeof buf).value(), 5u);
  EXPECT_EQ(fs.Glob("/p/*.txt").value(), (std::vector<std::string>{"/p/a.txt", "/p/b.txt"}));
  EXPECT_TRUE(Is(fs.ReadFile("/p/none").error(), ErrNotExist));
  EXPECT_EQ(fs.Run(CancelCtx(), "ls", {}).output, "ls ran remotely");

  std::string walked;
  (void)fs.WalkDir("/p", [&](const std::string& path, const DirEntry*, const Error&) {
    walked = path;
    return Error();
  });
  EXPECT_EQ(walked, "walked by the target");
  EXPECT_EQ(fs.ToSlash("a\\b"), "slashed a\\b");
  EXPECT_EQ(fs.Join({"/p", "x/../y"}), "/p/y");

  EXPECT_EQ(fs.Kind(), FSKind::kRemote);
  EXPECT_EQ(fs.Remote().label, "me@box");
  EXPECT_EQ(fs.Remote().connected_addr, "10.0.0.7:22");
  EXPECT_FALSE(fs.Close());
  EXPECT_EQ(target->closes, 1);
}

TEST(ForwardingFSTest, KindFollowsTheTarget) {
  EXPECT_EQ(ForwardingFS(NewLocalOS()).Kind(), FSKind::kLocal);
  EXPECT_EQ(ForwardingFS(std::make_shared<MemFS>()).Kind(), FSKind::kOther);
  EXPECT_EQ(ForwardingFS(std::make_shared<MemFS>()).Remote().label, "");
}

TEST(FaultyFSTest, FaultsOverAnyFilesystemReachWalksToo) {
  auto target = std::make_shared<FakeRemoteFS>();
  target->Write("/p/a.txt", "alpha");
  target->Write("/p/locked/x.txt", "x");
  target->Write("/p/open/y.txt", "y");
  FaultyFS fs(target);
  fs.FailReadDir("/p/locked", ErrPermission);
  fs.FailReadFile("/p/a.txt", Error::New("read /p/a.txt: input/output error"));
  fs.FailWriteFile("/p/full.txt", Error::New("write /p/full.txt: no space left on device"));

  EXPECT_TRUE(Is(fs.ReadDir("/p/locked").error(), ErrPermission));
  EXPECT_EQ(fs.ReadFile("/p/a.txt").error().Text(), "read /p/a.txt: input/output error");
  EXPECT_EQ(fs.WriteFile("/p/full.txt", "x", 0644).Text(),
            "write /p/full.txt: no space left on device");
  // An injected write failure stops the call before the target, so no file is created there.
  EXPECT_TRUE(Is(target->Stat("/p/full.txt").error(), ErrNotExist));
  // Everything else goes through.
  EXPECT_EQ(fs.ReadFile("/p/open/y.txt").value(), "y");
  EXPECT_FALSE(fs.WriteFile("/p/other.txt", "x", 0644));
  EXPECT_EQ(fs.Kind(), FSKind::kRemote);

  std::vector<std::string> seen;
  Error walk = fs.WalkDir("/p", [&](const std::string& path, const DirEntry*, const Error& err) {
    // The error text goes into the entry, so a directory that cannot be read shows up as a visit
    // of its own.
    seen.push_back(path + (err ? " (" + err.Text() + ")" : ""));
    return Error();
  });
  EXPECT_FALSE(walk);
  // The locked directory comes twice, first as an entry and then with its read error, and x.txt
  // inside it is never reached. The walk goes on because the callback returns no error. The file
  // a.txt is listed despite its fault, as walking does not read contents, and other.txt is there
  // because its write went through.
  EXPECT_EQ(seen, (std::vector<std::string>{"/p", "/p/a.txt", "/p/locked",
                                            "/p/locked (permission denied)", "/p/open",
                                            "/p/open/y.txt", "/p/other.txt"}));
}

}  // namespace
}  // namespace mivo
