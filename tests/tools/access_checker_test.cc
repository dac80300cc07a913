// The checker that the walking tools use must decide exactly as CanAccess does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/forwarding_fs.h"
#include "core/local_os.h"
#include "core/path_rules.h"
#include "support/temp_dir.h"

namespace mivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Members are built in declaration order, so `project` must stay above `ctx`, which takes its
// path. `outside` is a second tree that the context is not told about, for paths beyond the
// project.
class AccessCheckerTest : public ::testing::Test {
 protected:
  TempDir project;
  TempDir outside;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), project.path());
};

TEST_F(AccessCheckerTest, DecidesAsCanAccessDoes) {
  project.Write("a/b/c.txt", "");
  project.Write("a/secret.txt", "");
  project.Write("build/out.o", "");
  outside.Write("o.txt", "");
  // Two links leave the project, one to a directory and one to a file, and the third stays inside
  // it. Judging a path by its spelling alone would get the first two wrong.
  fs::create_directory_symlink(outside.path(), project.Join("a/out-link"));
  fs::create_symlink(outside.Join("o.txt"), project.Join("file-link"));
  fs::create_directory_symlink(project.Join("a/b"), project.Join("in-link"));
  // Three shapes of pattern: a plain name, a directory and a wildcard. The last is tried on x.log,
  // which does not exist, so a decision cannot depend on the file being there.
  project.Write(".cursorignore", "secret.txt\nbuild/\n*.log\n");
  // Some spellings are chosen to mislead. project.path() + "2/x" begins with the project's path as
  // a string but lies beside it. a/out-link/../b/c.txt reads as a/b/c.txt once `..` is cancelled
  // textually, while following the link first leads to the parent of `outside`. Others do not
  // exist yet, or continue below a regular file.
  std::vector<std::string> paths = {
      project.path(),
      project.Join("a"),
      project.Join("a/b/c.txt"),
      project.Join("a/secret.txt"),
      project.Join("build/out.o"),
      project.Join("x.log"),
      project.Join("a/out-link"),
      project.Join("a/out-link/o.txt"),
      project.Join("file-link"),
      project.Join("in-link/c.txt"),
      project.Join("in-link/new.txt"),
      project.Join("a/out-link/../b/c.txt"),
      project.Join("a//b/./c.txt"),
      project.Join("not/there/yet.txt"),
      project.Join("a/b/c.txt/under-a-file"),
      outside.Join("o.txt"),
      project.path() + "2/x",
      "/",
      "relative/path.txt",
  };
  AccessChecker checker(ctx);
  for (int round = 0; round < 2; ++round) {  // the second round runs on what the first kept
    for (const std::string& p : paths) {
      AccessDecision want = CanAccess(ctx, p);
      AccessDecision got = checker.Check(p);
      EXPECT_EQ(got.allowed, want.allowed) << p;
      EXPECT_EQ(got.reason, want.reason) << p;
      // A walking tool already holds the file information of an entry, and passing it in must not
      // change the decision. Lstat describes a link itself, not its target. Paths that do not
      // exist have no information to pass, so they skip this step.
      auto lstat = ctx->FS()->Lstat(p);
      if (lstat) {
        AccessDecision with_info = checker.Check(p, &*lstat);
        EXPECT_EQ(with_info.reason, want.reason) << p;
      }
    }
  }
}

TEST_F(AccessCheckerTest, AChangedIgnoreFileTakesEffectAtTheNextCheck) {
  std::string secret = project.Write("secret.txt", "");
  std::string other = project.Write("other.txt", "");
  AccessChecker checker(ctx);
  // This check runs while no ignore file exists, so the checker must not keep that absence as a
  // lasting answer.
  EXPECT_TRUE(checker.Check(secret).allowed);
  std::string ignore = project.Write(".cursorignore", "secret.txt\n");
  EXPECT_EQ(checker.Check(secret).reason, ".cursorignore:secret.txt");
  EXPECT_TRUE(checker.Check(other).allowed);
  // Same size, other content: told apart by the modification time.
  auto time = fs::last_write_time(ignore);
  // Both contents are 11 bytes: "secret.txt" and one line end are 10 + 1, "other.txt" and two are
  // 9 + 2.
  project.Write(".cursorignore", "other.txt\n\n");
  // The time is set by hand because two quick writes could otherwise get the same timestamp. Later
  // steps count from the first `time`, so + 5 seconds is 3 seconds after this one.
  fs::last_write_time(ignore, time + std::chrono::seconds(2));
  EXPECT_EQ(checker.Check(other).reason, ".cursorignore:other.txt");
  project.Write(".cursorignore", "secret.txt\n");
  fs::last_write_time(ignore, time + std::chrono::seconds(5));
  EXPECT_EQ(checker.Check(secret).reason, ".cursorignore:secret.txt");
  EXPECT_TRUE(checker.Check(other).allowed);
  fs::remove(ignore);
  EXPECT_TRUE(checker.Check(secret).allowed);
  fs::create_directory(ignore);  // unreadable: every path is refused with the read error
  AccessDecision refused = checker.Check(other);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.reason, CanAccess(ctx, other).reason);
  EXPECT_FALSE(refused.reason.empty());
}

// Counts the calls that reach the ignore file.
class IgnoreFileCounter : public ForwardingFS {
 public:
  // Wraps the real file system, so the checker sees true results while being counted. Paths are
  // compared as exact strings: another spelling of the ignore file would go uncounted.
  explicit IgnoreFileCounter(std::string ignore_path)
      : ForwardingFS(NewLocalOS()), ignore_path_(std::move(ignore_path)) {}
  std::expected<std::string, Error> ReadFile(const std::string& path) override {
    if (path == ignore_path_) ++reads;
    return ForwardingFS::ReadFile(path);
  }
  std::expected<FileInfo, Error> Stat(const std::string& path) override {
    if (path == ignore_path_) ++stats;
    return ForwardingFS::Stat(path);
  }
  int reads = 0;
  int stats = 0;

 private:
  std::string ignore_path_;
};

TEST_F(AccessCheckerTest, AMissingIgnoreFileIsReadOnceThenOnlyLookedFor) {
  auto counter = std::make_shared<IgnoreFileCounter>(project.Join(".cursorignore"));
  // Installed before the checker is made, so that its first look at the ignore file is counted
  // too. project.Write goes straight to the disk and adds nothing to the counts.
  ctx->SetFS(counter);
  std::string file = project.Write("a.txt", "");
  AccessChecker checker(ctx);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(checker.Check(file).allowed);
  EXPECT_EQ(counter->reads, 1);
  // Of the ten checks the first tries to read the file and the other nine just call Stat: 1 + 9 =
  // 10.
  EXPECT_EQ(counter->stats, 9);
  // Created later, it still takes effect at the next check.
  project.Write(".cursorignore", "a.txt\n");
  EXPECT_EQ(checker.Check(file).reason, ".cursorignore:a.txt");
}

TEST_F(AccessCheckerTest, AReadOnceCheckerKeepsTheFirstCopyOfTheIgnoreFile) {
  auto counter = std::make_shared<IgnoreFileCounter>(project.Join(".cursorignore"));
  ctx->SetFS(counter);
  std::string secret = project.Write("secret.txt", "");
  std::string other = project.Write("other.txt", "");
  std::string ignore = project.Write(".cursorignore", "secret.txt\n");
  AccessChecker checker(ctx, AccessChecker::IgnoreFile::kReadOnce);
  EXPECT_EQ(checker.Check(secret).reason, ".cursorignore:secret.txt");
  project.Write(".cursorignore", "other.txt\n");
  // Moving the time forward makes the change plain to anything that compares times, so the old
  // rules below can hold only because the checker does not look again.
  fs::last_write_time(ignore, fs::last_write_time(ignore) + std::chrono::seconds(2));
  EXPECT_EQ(checker.Check(secret).reason, ".cursorignore:secret.txt");
  EXPECT_TRUE(checker.Check(other).allowed);
  EXPECT_EQ(counter->reads, 1);
  EXPECT_EQ(counter->stats, 0);
  // An ignore file that cannot be read refuses every path, on every check.
  fs::remove(ignore);
  fs::create_directory(ignore);
  // A new checker is needed, as the first one still holds its good copy. Checking twice shows that
  // a failed read is kept as a refusal and not taken for an empty list of rules.
  AccessChecker broken(ctx, AccessChecker::IgnoreFile::kReadOnce);
  for (int i = 0; i < 2; ++i) {
    AccessDecision refused = broken.Check(other);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.reason, CanAccess(ctx, other).reason);
  }
}

}  // namespace
}  // namespace mivo
