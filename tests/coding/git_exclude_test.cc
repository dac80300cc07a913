/*
 * Checks, against real git repositories, that ExcludeProgramFiles hides the program's own files by
 * adding their names to the exclude file git reads. Tests usually place those files, call the
 * function and judge the result by git status and by the text of the file. An unset error means
 * success, which includes a start directory outside a repository. A link in place of the exclude
 * file or its directory is the case that must return an error.
 */
#include "coding/git_exclude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/local_os.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A real repository with this program's files lying in it, untracked.
class GitExcludeTest : public ::testing::Test {
 protected:
  // Naming the branch keeps the setup independent of the user's default branch setting.
  void SetUp() override { Git(repo.path(), {"init", "-q", "-b", "main"}); }

  // A failing git marks the test as failed but does not stop it, and the output is still returned.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir});
    RunResult r = LocalOS().Run(CancelCtx(), "git", args);
    EXPECT_FALSE(r.err) << ::testing::PrintToString(args) << ": " << r.err.Text() << "\n"
                        << r.output;
    return r.output;
  }
  // Puts the program's files into `dir` (relative to the repository).
  void PutProgramFiles(const std::string& dir) {
    for (const std::string& name : ProgramFileExcludes()) repo.Write(dir + "/" + name, "x");
  }
  // Without "all", git shortens a wholly untracked directory to one entry such as "sub/", and the
  // file names in it would not appear.
  std::string Status(const std::string& dir) {
    return Git(dir, {"status", "--porcelain", "--untracked-files=all"});
  }
  // How often `line` stands in the exclude file.
  int Count(const std::string& text, const std::string& line) {
    // Counts whole lines: a hit needs a newline after it and the start of the text or a newline
    // before it. In "a.log\nxa.log\n", "a.log" is found at 0 and 7, but the second follows an "x",
    // so the result is 1.
    int n = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos;
         at = text.find(line + "\n", at + 1)) {
      if (at == 0 || text[at - 1] == '\n') ++n;
    }
    return n;
  }

  testing::TempDir repo;
};

TEST_F(GitExcludeTest, ProgramFilesLeaveGitStatusOnceExcluded) {
  PutProgramFiles(".");
  PutProgramFiles("sub");
  // Shows that git does list the files beforehand; otherwise the empty status below would prove
  // nothing.
  EXPECT_THAT(Status(repo.path()), HasSubstr("mivo.log"));
  // Started in the top directory and in a subdirectory of it; twice, to add nothing the second
  // time.
  for (const std::string& start : {repo.path(), repo.Join("sub"), repo.path()}) {
    ASSERT_FALSE(ExcludeProgramFiles(start)) << start;
    EXPECT_THAT(Status(repo.path()), IsEmpty()) << start;
  }
  std::string exclude = repo.Read(".git/info/exclude");
  // After three runs each name still stands there once, so a start in the subdirectory wrote to
  // the same file.
  for (const std::string& line : ProgramFileExcludes()) EXPECT_EQ(Count(exclude, line), 1) << line;
  // git's own template lines are kept.
  EXPECT_THAT(exclude, HasSubstr("# git ls-files --others --exclude-from=.git/info/exclude"));
}

TEST_F(GitExcludeTest, OnlyMissingLinesAreAppendedAfterALastLineWithoutNewline) {
  std::string missing = ProgramFileExcludes().back();
  std::string text = "*.tmp\n";
  for (const std::string& line : ProgramFileExcludes()) {
    if (line != missing) text += line + "\n";
  }
  text += "build/";  // no line end
  repo.Write(".git/info/exclude", text);
  ASSERT_FALSE(ExcludeProgramFiles(repo.path()));
  std::string exclude = repo.Read(".git/info/exclude");
  // The old text must survive in full, with a newline after "build/". Appending straight to it
  // would join two patterns into one and lose both.
  EXPECT_TRUE(exclude.starts_with(text + "\n")) << exclude;
  EXPECT_TRUE(exclude.ends_with("\n" + missing + "\n")) << exclude;
  for (const std::string& line : ProgramFileExcludes()) EXPECT_EQ(Count(exclude, line), 1) << line;
}

TEST_F(GitExcludeTest, MissingInfoDirectoryIsCreated) {
  // git init may have created this directory from its template, so it is removed to force the
  // case.
  std::filesystem::remove_all(repo.Join(".git/info"));
  PutProgramFiles(".");
  ASSERT_FALSE(ExcludeProgramFiles(repo.path()));
  EXPECT_THAT(Status(repo.path()), IsEmpty());
}

TEST_F(GitExcludeTest, WorktreeUsesTheMainRepositorysExcludeFile) {
  repo.Write("a.txt", "a");
  Git(repo.path(), {"add", "a.txt"});
  // Adding a worktree needs a commit to check out. Identity and signing are passed on the command
  // line, so the user's configuration does not matter.
  Git(repo.path(), {"-c", "user.name=T", "-c", "user.email=t@e", "-c", "commit.gpgsign=false",
                    "commit", "-q", "-m", "a"});
  testing::TempDir other;
  std::string tree = other.Join("tree");
  Git(repo.path(), {"worktree", "add", "-q", tree});
  // In a linked worktree ".git" is a file pointing to the main repository, so the exclude path
  // cannot be had by joining names to the start directory.
  for (const std::string& name : ProgramFileExcludes()) other.Write("tree/" + name, "x");
  EXPECT_THAT(Status(tree), HasSubstr("mivo.log"));
  ASSERT_FALSE(ExcludeProgramFiles(tree));
  EXPECT_THAT(Status(tree), IsEmpty());
  EXPECT_THAT(repo.Read(".git/info/exclude"), HasSubstr("\nmivo.log\n"));
}

// The repository came with its exclude file as a link out of it.
TEST_F(GitExcludeTest, LinkedExcludeFileOrInfoDirectoryIsNotFollowed) {
  testing::TempDir outside;
  std::string victim = outside.Write("notes.txt", "mine\n");
  struct Case {
    std::string name, link, target;
  } cases[] = {
      {"exclude file", ".git/info/exclude", victim},
      {"info directory", ".git/info", outside.path()},
  };
  for (const Case& c : cases) {
    // Clears the previous case. remove_all deletes a link itself and not its target, so the
    // outside directory stays intact.
    std::filesystem::remove_all(repo.Join(".git/info"));
    std::filesystem::create_directories(repo.Join(".git/info"));
    // In the directory case this removes the directory just created, so that the link can take its
    // place.
    std::filesystem::remove_all(repo.Join(c.link));
    std::filesystem::create_symlink(c.target, repo.Join(c.link));
    Error err = ExcludeProgramFiles(repo.path());
    EXPECT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), HasSubstr(repo.Join(".git/info"))) << c.name;
    EXPECT_EQ(outside.Read("notes.txt"), "mine\n") << c.name;
    // Following the directory link would leave notes.txt alone but create a new "exclude" beside
    // it, so both are checked.
    EXPECT_FALSE(std::filesystem::exists(outside.Join("exclude"))) << c.name;
  }
}

// Finding no repository is a normal outcome: no error comes back, and no ".git" is created to hold
// an exclude file.
TEST(GitExcludeOutsideTest, OutsideARepositoryNothingIsWritten) {
  testing::TempDir dir;
  ASSERT_FALSE(ExcludeProgramFiles(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir.Join(".git")));
}

}  // namespace
}  // namespace mivo::coding
