// Choosing the files a grep reads with the host's own grep: the host lists exactly the files that
// hold a literal (in either ASCII case, names of any bytes, binary files, no link below the root
// followed), a literal never reaches the shell, the grep tool then reads only those files and
// answers exactly as on the local disk, and a host that cannot answer leaves the tool reading
// every file.
#include "sshfs/remote_select.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/forwarding_fs.h"
#include "core/local_os.h"
#include "core/path.h"
#include "sshfs_fixture.h"
#include "support/recording_output.h"
#include "tools/bodies.h"

namespace mivo::sshfs::testing {
namespace {

using ::testing::UnorderedElementsAreArray;

// Counts the files opened through it, the way grep reads them.
class CountingFS : public ForwardingFS {
 public:
  using ForwardingFS::ForwardingFS;
  std::expected<std::unique_ptr<ReadStream>, Error> Open(const std::string& path) override {
    ++opened;
    return ForwardingFS::Open(path);
  }
  std::atomic<int> opened = 0;
};

// A walk that waits for the host's choice before it meets anything, as the walk of a large tree
// does: the grep tool stops it, and the chosen files come from the choice.
class AnswerFirstFS : public CountingFS {
 public:
  using CountingFS::CountingFS;
  std::optional<std::vector<HeldFile>> FilesHolding(
      const CancelCtx& ctx, const std::string& root,
      const std::vector<std::string>& literals) override {
    auto files = CountingFS::FilesHolding(ctx, root, literals);
    std::lock_guard lock(mu_);
    answered_ = true;
    cv_.notify_all();
    return files;
  }
  Error WalkDir(const std::string& root, const WalkDirFunc& fn) override {
    return CountingFS::WalkDir(
        root, [&](const std::string& path, const DirEntry* entry, const Error& err) {
          if (met.fetch_add(1) == 0) {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_; });
            // The tool takes the answer from its own thread a moment later.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
          return fn(path, entry, err);
        });
  }
  std::atomic<int> met = 0;  // the walk's callbacks

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
};

// The paths of the chosen files, checked to come in the order of a walk with the attributes of
// regular files.
std::vector<std::string> Paths(const std::vector<HeldFile>& files) {
  std::vector<std::string> paths;
  for (const HeldFile& f : files) {
    if (!paths.empty()) EXPECT_TRUE(PathWalksBefore(paths.back(), f.path)) << f.path;
    EXPECT_TRUE(f.info.has_value()) << "a few files come with their attributes: " << f.path;
    if (f.info) {
      EXPECT_EQ(f.info->mode & kModeTypeMask, kModeRegular) << f.path;
      EXPECT_EQ(f.info->name, PathBase(f.path));
    }
    paths.push_back(f.path);
  }
  return paths;
}

class RemoteSelectTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs_ = Connect(RootConfig());
    ASSERT_NE(fs_, nullptr);
  }
  std::string Grep(const std::shared_ptr<FS>& fs, const nlohmann::json& args) {
    auto ctx = NewContext(CancelCtx(), work_.path());
    ctx->SetFS(fs);
    mivo::testing::RecordingOutput out;
    ToolResult r = tools::RunGrep(ctx, args, out);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.text;
  }
  std::shared_ptr<SSHFS> fs_;
};

TEST_F(RemoteSelectTest, TheHostListsTheFilesHoldingALiteral) {
  std::vector<std::string> want;
  for (const std::string& name : {"a b.txt", "quote'd.txt", "new\nline.txt", "-dash.txt",
                                  "sub/deep/\xff\xfe.bin", "$(touch x).txt"}) {
    want.push_back(work_.Write(name, "before NeedLe after\n"));
  }
  want.push_back(work_.Write("binary.bin", std::string("\0\x01\x02needle\0", 10)));
  want.push_back(work_.Write("other.txt", "it says DOLLAR$(id)\n"));
  work_.Write("none.txt", "nothing here\n");
  work_.Write("almost.txt", "needl e\n");
  mivo::testing::TempDir outside;
  outside.Write("far.txt", "needle\n");
  std::filesystem::create_symlink(outside.Join("far.txt"), work_.Join("link.txt"));
  std::filesystem::create_directory_symlink(outside.path(), work_.Join("linked_dir"));
  ASSERT_EQ(::mkfifo(work_.Join("fifo").c_str(), 0644), 0);

  auto got = fs_->FilesHolding(CancelCtx(), work_.path(), {"needle", "dollar$(id)"});
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Paths(*got), UnorderedElementsAreArray(want));
  EXPECT_FALSE(std::filesystem::exists(work_.Join("x")));

  // A root that is a link is followed.
  std::filesystem::create_directory_symlink(work_.Join("sub"), outside.Join("to_sub"));
  auto through = fs_->FilesHolding(CancelCtx(), outside.Join("to_sub"), {"needle"});
  ASSERT_TRUE(through.has_value());
  EXPECT_THAT(Paths(*through),
              UnorderedElementsAreArray({outside.Join("to_sub/deep/\xff\xfe.bin")}));
}

TEST_F(RemoteSelectTest, LiteralsCannotReachTheShell) {
  work_.Write("a.txt", "x\n");
  const std::string touch = "touch " + work_.Join("pwned");
  for (const std::string& literal :
       std::vector<std::string>{"'; " + touch + "; '", "$(" + touch + ")", "`" + touch + "`", "-e",
                                "--", "\" ; " + touch, "\n" + touch}) {
    auto got = fs_->FilesHolding(CancelCtx(), work_.path(), {literal});
    ASSERT_TRUE(got.has_value()) << literal;
    // A line feed parts grep's patterns: more files are chosen, never fewer.
    if (literal.find('\n') == std::string::npos) EXPECT_TRUE(got->empty()) << literal;
    EXPECT_FALSE(std::filesystem::exists(work_.Join("pwned"))) << literal;
  }
}

// The tool reads only what the host chose, and answers as it does on the local disk: case folded
// to letters that are not ASCII, binary files, files above the size limit, the include filter,
// the ignore file and links below the root.
TEST_F(RemoteSelectTest, GrepReadsOnlyTheChosenFilesAndAnswersAsLocally) {
  for (int i = 0; i < 3000; ++i) {
    work_.Write(fmt::format("d{:02}/f{:04}.txt", i % 40, i), fmt::format("line {}\n", i));
  }
  work_.Write("d00/hit.go", "x\nskip_me here\n");
  work_.Write("d01/upper.txt", "SKIP_ME\n");
  work_.Write("d02/long_s.txt", "\xC5\xBFkip_me\n");      // U+017F folds to "s"
  work_.Write("d03/kelvin.txt", "s\xE2\x84\xAAip_me\n");  // U+212A folds to "k"
  work_.Write("d04/binary.bin", std::string("\0\0skip_me\0\n", 11));
  work_.Write("d05/large.txt", std::string(3 << 20, 'y') + "\nskip_me\n");
  work_.Write("d06/secret.txt", "skip_me\n");
  work_.Write(".cursorignore", "d06/\n");
  std::filesystem::create_symlink(work_.Join("d00/hit.go"), work_.Join("d07/link.go"));
  // Whole seconds, all different: the order by time is the same at either precision.
  int64_t t = 1700000000;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work_.path())) {
    timespec times[2] = {{t, 0}, {t, 0}};
    t += 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  auto local = NewLocalOS(work_.path());
  for (const nlohmann::json& args :
       {nlohmann::json{{"pattern", "skip_me"}}, nlohmann::json{{"pattern", "(?i)skip_me"}},
        nlohmann::json{{"pattern", "(?i)SKIP_ME"}, {"include", "*.txt"}},
        nlohmann::json{{"pattern", "s[a-z]ip_me|line 2999$"}},
        nlohmann::json{{"pattern", "(?i)skip_me"}, {"path", "d02"}}}) {
    auto counting = std::make_shared<CountingFS>(fs_);
    std::string remote = Grep(counting, args);
    EXPECT_EQ(remote, Grep(local, args)) << args.dump();
    EXPECT_NE(remote, "no matches") << args.dump();
    // The files the walk meets before the host answers may be read; most are not.
    EXPECT_LT(counting->opened.load(), 2100) << args.dump();

    auto answered_first = std::make_shared<AnswerFirstFS>(fs_);
    EXPECT_EQ(Grep(answered_first, args), remote) << args.dump();
    EXPECT_LT(answered_first->met.load(), 10) << "the walk went on: " << args.dump();
    EXPECT_LT(answered_first->opened.load(), 20) << args.dump();
  }
}

TEST_F(RemoteSelectTest, AFileTheHostCannotSearchLeavesTheReadingToTheTool) {
  auto password = SshServer::TestUserPassword();
  if (!password) GTEST_SKIP() << "no test user";
  std::filesystem::permissions(work_.path(), std::filesystem::perms::all);
  work_.Write("open.txt", "needle\n");
  work_.Write("closed.txt", "needle\n");
  ASSERT_EQ(::chmod(work_.Join("closed.txt").c_str(), 0600), 0);  // root's alone
  SSHConfig cfg = PasswordConfig(SshServer::kTestUser, *password);
  auto user = Connect(cfg);
  ASSERT_NE(user, nullptr);
  EXPECT_FALSE(user->FilesHolding(CancelCtx(), work_.path(), {"needle"}).has_value());
  // The user's own grep over SFTP cannot read it either.
  EXPECT_EQ(Grep(user, {{"pattern", "needle"}}), work_.Join("open.txt") + ": 1");
}

// In superuser mode the host's search runs under sudo, as the SFTP server does.
TEST_F(RemoteSelectTest, SuperuserModeSearchesWhatOnlyTheSuperuserReads) {
  if (!SshServer::EnsureSudoUser()) GTEST_SKIP() << "sudo is not installed";
  ::chmod(work_.path().c_str(), 0755);
  std::string secret = work_.Write("secret.conf", "token=42\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  SSHConfig cfg = RootConfig();
  cfg.User = SshServer::kSudoUser;
  cfg.Sudo = true;
  auto su = Connect(cfg);
  ASSERT_NE(su, nullptr);
  auto got = su->FilesHolding(CancelCtx(), work_.path(), {"token="});
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Paths(*got), UnorderedElementsAreArray({secret}));
  EXPECT_EQ(Grep(su, {{"pattern", "token=\\d+"}}), secret + ": 1");
}

TEST(ParseSelectedFilesTest, TakesOnlyAWholeAnswer) {
  using namespace std::string_literals;
  auto files = ParseSelectedFiles(
      "files\0/r/a b\0/r//c/\0\0"s
      "0");
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_THAT(*files, ::testing::ElementsAre("/r/a b", "/r/c"));
  auto none = ParseSelectedFiles(
      "files\0\0"s
      "0");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  for (const std::string& bad : {
           "unusable"s,  // no grep, find or xargs that can do it
           "files\0/r/a\0\0"s
           "123",             // a file could not be searched
           "files\0/r/a\0"s,  // cut short
           "files\0r/a\0\0"s
           "0",  // not absolute
           "files\0/r/a\0\0/r/b\0\0"s
           "0",  // two answers
           "grep: unknown option\nfiles\0\0"s
           "0",  // not the command's own output
       }) {
    EXPECT_FALSE(ParseSelectedFiles(bad)) << bad;
  }
}

}  // namespace
}  // namespace mivo::sshfs::testing
