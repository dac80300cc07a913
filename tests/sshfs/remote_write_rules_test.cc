// Remote writes keep what a local write keeps: the group of a file the writer may not give it,
// other hard links, a writable file in a read-only directory; a full disk says so and leaves
// neither a temporary file nor a damaged old file.
#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Looks at one directory level only and matches ".mivo-" anywhere in the name, so a leftover shows
// up by name when a test expects an empty list.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".mivo-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// A failed stat is recorded as a non-fatal failure and yields a zeroed struct, so the caller
// carries on with zeros.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class RemoteWriteRulesTest : public SshServerTest {
 protected:
  // Connected as the unprivileged test user, with `dir` its own.
  std::shared_ptr<SSHFS> ConnectAsUser(const std::string& dir) {
    // A null result means the account is not there or cannot be set up; the tests skip on it
    // rather than fail.
    auto password = SshServer::TestUserPassword();
    if (!password) return nullptr;
    const passwd* pw = ::getpwnam(SshServer::kTestUser);
    if (pw == nullptr) return nullptr;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The test process creates these directories, so the parent is opened to everyone and `dir` is
    // handed over; otherwise the user could not create files in it.
    std::filesystem::permissions(work_.path(), std::filesystem::perms::all);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), uid_, gid_), 0);
    SSHConfig cfg = PasswordConfig(SshServer::kTestUser, *password);
    return Connect(cfg);
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// An unprivileged owner can give a file only to a group he belongs to, so a replacement file could
// not get the group "daemon" back.
TEST_F(RemoteWriteRulesTest, AGroupTheWriterIsNoMemberOfIsKept) {
  std::string dir = work_.Join("user");
  auto fs = ConnectAsUser(dir);
  if (!fs) GTEST_SKIP() << "no test user";
  const group* other = ::getgrnam("daemon");
  ASSERT_NE(other, nullptr);
  std::string path = work_.Write("user/shared.txt", "old\n");
  ASSERT_EQ(::chown(path.c_str(), uid_, other->gr_gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // An error converts to true, so ASSERT_FALSE means the write succeeded. The 0644 passed here
  // differs from the file's 0640 on purpose: the existing mode has to win.
  ASSERT_FALSE(fs->WriteFile(path, "new\n", 0644));
  EXPECT_EQ(work_.Read("user/shared.txt"), "new\n");
  struct stat st = StatOf(path);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, other->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(TempFiles(dir), IsEmpty());
  // The writer's own group still gets the safe replacement, with the mode kept.
  ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
  // The inode number tells the two ways of writing apart: a file renamed over the old one brings a
  // new inode, a write in place keeps it.
  ino_t before = StatOf(path).st_ino;
  ASSERT_FALSE(fs->WriteFile(path, "newer\n", 0644));
  EXPECT_EQ(work_.Read("user/shared.txt"), "newer\n");
  EXPECT_NE(StatOf(path).st_ino, before);
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u);
}

TEST_F(RemoteWriteRulesTest, AWritableFileInAReadOnlyDirectoryIsWrittenInPlace) {
  std::string dir = work_.Join("user");
  auto fs = ConnectAsUser(dir);
  if (!fs) GTEST_SKIP() << "no test user";
  std::string locked = work_.Join("locked");
  std::filesystem::create_directories(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);  // root's, not writable for the user
  std::string path = work_.Write("locked/mine.txt", "old\n");
  ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
  // Writing needs permission on the file alone, while creating a temporary file beside it would
  // need permission on the directory.
  ASSERT_FALSE(fs->WriteFile(path, "new\n", 0644));
  EXPECT_EQ(work_.Read("locked/mine.txt"), "new\n");
  // A new file there is still refused, as the directory says.
  Error err = fs->WriteFile(work_.Join("locked/new.txt"), "x", 0644);
  EXPECT_TRUE(Is(err, ErrPermission)) << err.Text();
  EXPECT_THAT(TempFiles(locked), IsEmpty());
}

TEST_F(RemoteWriteRulesTest, AFileWithOtherNamesIsWrittenInPlace) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  std::string path = work_.Write("a.txt", "old\n");
  // Both names share one inode. Replacing a.txt would give it a new one and leave "old" behind in
  // b.txt.
  std::filesystem::create_hard_link(path, work_.Join("b.txt"));
  ASSERT_FALSE(fs->WriteFile(path, "new\n", 0644));
  EXPECT_EQ(work_.Read("a.txt"), "new\n");
  EXPECT_EQ(work_.Read("b.txt"), "new\n");
  EXPECT_THAT(TempFiles(work_.path()), IsEmpty());
}

// A small tmpfs, mounted for the test and unmounted after it.
class FullDiskTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    // The base set-up may have skipped or failed already, and a return there does not end this
    // function.
    if (IsSkipped() || HasFatalFailure()) return;
    disk_ = work_.Join("disk");
    std::filesystem::create_directories(disk_);
    // 256 KiB holds the short files but not the 1 MiB the test writes later.
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, hence the flag. MNT_DETACH takes the mount out of
    // the tree even while something in it is still open.
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, AFullDiskSaysSoAndLeavesNothingBehind) {
  auto fs = Connect(RootConfig());
  ASSERT_NE(fs, nullptr);
  const std::string big(1024 * 1024, 'x');
  std::string kept = disk_ + "/kept.txt";
  ASSERT_FALSE(fs->WriteFile(kept, "old\n", 0644));
  std::string linked = disk_ + "/linked.txt";
  ASSERT_FALSE(fs->WriteFile(linked, "old\n", 0644));
  // The second name sends this file down the in-place path, so the loop covers a new file, a
  // replaced one and one written in place.
  std::filesystem::create_hard_link(linked, disk_ + "/other-name.txt");
  for (const std::string& path : {disk_ + "/new.txt", kept, linked}) {
    Error err = fs->WriteFile(path, big, 0644);
    EXPECT_THAT(err.Text(), HasSubstr("no space left on the remote device")) << path;
    EXPECT_THAT(TempFiles(disk_), IsEmpty()) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(disk_ + "/new.txt"));
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(kept), "old\n");
  // Damage from the in-place attempt would show under both names, as they share their content.
  EXPECT_EQ(read(linked), "old\n");
  EXPECT_EQ(read(disk_ + "/other-name.txt"), "old\n");
}

}  // namespace
}  // namespace mivo::sshfs::testing
