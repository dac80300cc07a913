// The whole-tree listing from one find on the host: the walk, grep and glob see exactly what they
// see on the local disk, names of any bytes included; a tree find cannot read wholly is walked
// over SFTP instead; malformed output is refused.
#include "sshfs/remote_find.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/context.h"
#include "core/local_os.h"
#include "sshfs_fixture.h"
#include "support/recording_output.h"
#include "tools/bodies.h"

namespace mivo::sshfs::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every path a walk reports, with what it says about it.
std::vector<std::string> Walked(FS& fs, const std::string& root) {
  std::vector<std::string> seen;
  Error err = fs.WalkDir(root, [&](const std::string& path, const DirEntry* e, const Error& err) {
    seen.push_back(fmt::format("{} {} {} {}", path, e ? e->is_dir : -1, e ? e->type : 0,
                               err ? err.Text() : ""));
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return seen;
}

void SetTime(const std::string& path, int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class RemoteFindTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs_ = ConnectAlwaysFinding(RootConfig());
    ASSERT_NE(fs_, nullptr);
  }
  // The host is near, so the walk would go over SFTP unless told otherwise.
  static std::shared_ptr<SSHFS> ConnectAlwaysFinding(const SSHConfig& cfg) {
    Limits limits;
    limits.find_from_round_trip = std::chrono::microseconds(0);
    auto fs = NewSSHFS(cfg, limits);
    EXPECT_TRUE(fs.has_value()) << (fs ? "" : fs.error().Text());
    return fs ? *fs : nullptr;
  }
  std::string Tool(const ToolExecute& tool, const std::shared_ptr<FS>& fs,
                   const nlohmann::json& args) {
    auto ctx = NewContext(CancelCtx(), work_.path());
    ctx->SetFS(fs);
    mivo::testing::RecordingOutput out;
    ToolResult r = tool(ctx, args, out);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.text;
  }
  std::shared_ptr<SSHFS> fs_;
};

TEST_F(RemoteFindTest, WalksAndSearchesAsOnTheLocalDisk) {
  const std::vector<std::string> names = {"a b.txt",     "quote'd.txt",   "new\nline.txt",
                                          "tab\tx.txt",  "dash-$(x).txt", "sub/deep/c.txt",
                                          "sub/.hidden", "ütf-8.txt",     "sub/x.go"};
  for (const std::string& n : names) work_.Write(n, "needle " + n + "\n");
  std::filesystem::create_directories(work_.Join("empty"));
  std::filesystem::create_directory_symlink("..", work_.Join("sub/up"));
  std::filesystem::create_symlink("a b.txt", work_.Join("link.txt"));
  ASSERT_EQ(::mkfifo(work_.Join("fifo").c_str(), 0644), 0);
  // Whole seconds, all different: the order by time is the same at either precision.
  int64_t t = 1700000000;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work_.path())) {
    SetTime(e.path().string(), t += 10);
  }

  auto tree = fs_->FindAll(work_.path());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->dirs.size(), 4u);  // the root, empty, sub and sub/deep; the link sub/up is none
  auto local = NewLocalOS(work_.path());
  EXPECT_THAT(Walked(*fs_, work_.path()), ElementsAreArray(Walked(*local, work_.path())));
  EXPECT_THAT(Walked(*fs_, work_.Join("sub")), ElementsAreArray(Walked(*local, work_.Join("sub"))));
  for (const nlohmann::json& args :
       {nlohmann::json{{"pattern", "needle"}}, nlohmann::json{{"pattern", "NEEDLE"}},
        nlohmann::json{{"pattern", "(?i)needle.*TXT"}},
        nlohmann::json{{"pattern", "needle"}, {"include", "*.go"}},
        nlohmann::json{{"pattern", "needle"}, {"path", "sub"}}}) {
    EXPECT_EQ(Tool(tools::RunGrep, fs_, args), Tool(tools::RunGrep, local, args)) << args.dump();
  }
  for (const char* pattern : {"**/*", "**/*.txt", "sub/**", "*"}) {
    EXPECT_EQ(Tool(tools::RunGlob, fs_, {{"pattern", pattern}}),
              Tool(tools::RunGlob, local, {{"pattern", pattern}}))
        << pattern;
  }
}

// An unreadable directory makes find fail: the walk then goes over SFTP, which reports it.
TEST_F(RemoteFindTest, ATreeFindCannotReadWhollyIsWalkedOverSftp) {
  auto password = SshServer::TestUserPassword();
  if (!password) GTEST_SKIP() << "no test user";
  std::filesystem::permissions(work_.path(), std::filesystem::perms::all);
  work_.Write("open/a.txt", "x\n");
  work_.Write("closed/b.txt", "x\n");
  ASSERT_EQ(::chmod(work_.Join("closed").c_str(), 0700), 0);  // root's alone
  SSHConfig cfg = PasswordConfig(SshServer::kTestUser, *password);
  auto user = ConnectAlwaysFinding(cfg);
  ASSERT_NE(user, nullptr);
  EXPECT_FALSE(user->FindAll(work_.path()).has_value());
  std::vector<std::string> seen = Walked(*user, work_.path());
  EXPECT_THAT(seen, ::testing::Contains(HasSubstr(work_.Join("open/a.txt"))));
  EXPECT_THAT(seen, ::testing::Contains(::testing::AllOf(HasSubstr(work_.Join("closed") + " 1"),
                                                         HasSubstr("permission denied"))));
}

// On a near host the walk starts over SFTP and lists the rest of a large tree with one find: what
// it reports is still what the local walk reports, in the same order.
TEST_F(RemoteFindTest, ALargeTreeWalkedFromANearHostIsTheLocalOne) {
  auto near = Connect(RootConfig());
  ASSERT_NE(near, nullptr);
  for (int i = 0; i < 400; ++i) {
    work_.Write(fmt::format("d{:03}/{}/f.txt", i, i % 7 == 0 ? "new\nline" : "sub"), "x\n");
  }
  work_.Write("d399/z'q.txt", "x\n");
  std::filesystem::create_directory_symlink("..", work_.Join("d200/up"));
  auto local = NewLocalOS(work_.path());
  EXPECT_THAT(Walked(*near, work_.path()), ElementsAreArray(Walked(*local, work_.path())));
}

// The listing of a large tree is more than a command's output keeps of its head and tail.
TEST_F(RemoteFindTest, ATreeListingOfMoreThanAMebibyteIsTakenWhole) {
  const std::string long_name(150, 'n');
  for (int i = 0; i < 8000; ++i)
    work_.Write(fmt::format("d{:02}/{}{:04}", i % 40, long_name, i), "");
  auto tree = fs_->FindAll(work_.path());
  ASSERT_TRUE(tree.has_value());
  size_t files = 0;
  for (const auto& [dir, entries] : tree->dirs) {
    for (const auto& e : entries) files += e.name.starts_with(long_name);
  }
  EXPECT_EQ(files, 8000u);
}

TEST(ParseFoundTreeTest, RefusesMalformedOutput) {
  std::string root_rec = std::string("d 755 4096 0 0 1.5 2.5 ") + '\0';
  auto tree = ParseFoundTree("/r", root_rec + "f 644 3 0 0 1 2 a b" + '\0');
  ASSERT_TRUE(tree) << tree.error().Text();
  ASSERT_EQ(tree->dirs.at("/r").size(), 1u);
  EXPECT_EQ(tree->dirs.at("/r")[0].name, "a b");
  EXPECT_EQ(tree->dirs.at("/r")[0].attrs.size, 3u);
  EXPECT_EQ(tree->dirs.at("/r")[0].attrs.mtime, 2u);
  EXPECT_EQ(tree->root.mtime, 2u);
  for (const std::string& bad : {
           std::string("f 644 3 0 0 1 2 a") + '\0',                // no root
           root_rec + "f 644 3 0 0 1 2 sub/a" + '\0',              // before its directory
           root_rec + "f 9x9 3 0 0 1 2 a" + '\0',                  // mode
           root_rec + "f 644 3 0 0 1 2 a",                         // cut short
           root_rec + "find: unknown predicate `-printf'" + '\0',  // another find
       }) {
    EXPECT_FALSE(ParseFoundTree("/r", bad)) << bad;
  }
}

}  // namespace
}  // namespace mivo::sshfs::testing
