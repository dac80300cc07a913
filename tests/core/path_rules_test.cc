/*
 * Checks which paths a context may reach, with real directories, links and ignore files on disk.
 * Each test gets a fresh project directory as the context's base and a second directory outside
 * it. Paths relative to the project go through ResolvePath and then CanAccess, while absolute ones
 * are mostly handed to CanAccess directly. The decision's reason tells the two kinds of refusal
 * apart: "jail" for a path outside the base, or the ignore file's name and the pattern that
 * matched.
 */
#include "core/path_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/context.h"
#include "core/path.h"
#include "support/temp_dir.h"

namespace mivo {
namespace {

using testing::TempDir;

class PathRulesTest : public ::testing::Test {
 protected:
  TempDir project;
  TempDir outside;
  // Must stay below project, because members are initialised in order and this one reads
  // project.path().
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), project.path());

  AccessDecision Check(const std::string& rel) { return CanAccess(ctx, ResolvePath(ctx, rel)); }
};

TEST_F(PathRulesTest, ResolvePath) {
  EXPECT_EQ(ResolvePath(ctx, "a/./b"), project.Join("a/b"));
  EXPECT_EQ(ResolvePath(ctx, "/abs//x/../y"), "/abs//x/../y");  // absolute: unchanged
  // The first ".." cancels "a" and the second leaves the project, so the result lies beside it.
  // Resolving does not enforce the jail; CanAccess does.
  EXPECT_EQ(ResolvePath(ctx, "a/../../x"), PathDir(project.path()) + "/x");
}

TEST_F(PathRulesTest, JailByText) {
  EXPECT_TRUE(CanAccess(ctx, project.path()).allowed);
  EXPECT_TRUE(Check("a/b").allowed);
  EXPECT_EQ(CanAccess(ctx, outside.Join("x")).reason, "jail");
  // A sibling directory whose name begins with the project's: comparing bare string prefixes would
  // let it in.
  EXPECT_EQ(CanAccess(ctx, project.path() + "2/x").reason, "jail");
  EXPECT_EQ(Check("a/../../x").reason, "jail");
  ctx->SetBasePath("/");
  EXPECT_TRUE(CanAccess(ctx, outside.Join("x")).allowed);
}

TEST_F(PathRulesTest, SymlinksOutOfTheProjectAreOutsideTheJail) {
  outside.Write("secret.txt", "s");
  std::filesystem::create_symlink(outside.Join("secret.txt"), project.Join("file-link"));
  std::filesystem::create_symlink(outside.path(), project.Join("dir-link"));
  std::filesystem::create_directory(project.Join("sub"));
  std::filesystem::create_symlink(project.Join("sub"), project.Join("inner-link"));
  EXPECT_EQ(Check("file-link").reason, "jail");
  EXPECT_EQ(Check("dir-link/secret.txt").reason, "jail");
  EXPECT_EQ(Check("dir-link/new-file").reason, "jail");  // judged by its existing ancestor
  // As text this is just x in the project, but ".." is taken from where the link leads. Check
  // would not show that, since ResolvePath cleans the path first.
  EXPECT_EQ(CanAccess(ctx, project.Join("dir-link/../x")).reason, "jail");
  EXPECT_TRUE(Check("inner-link/new-file").allowed);  // links within the project are fine
  EXPECT_TRUE(Check("not/yet/there.txt").allowed);
}

TEST_F(PathRulesTest, DanglingLinksAreJudgedByWhereTheyLead) {
  std::filesystem::create_directory(project.Join("sub"));
  std::filesystem::create_symlink(outside.path(), project.Join("dir-link"));
  struct Case {
    std::string link, target;
    bool allowed;
  } cases[] = {
      {"out-abs", outside.Join("new.txt"), false},
      {"out-rel", "../" + std::filesystem::path(outside.path()).filename().string() + "/new.txt",
       false},
      {"out-chain", "out-abs", false},
      {"out-through-link", "dir-link/../new.txt", false},  // up from where the link leads
      {"out-missing-dir", outside.Join("no/such/dir/new.txt"), false},
      {"loop-a", "loop-b", false},
      {"loop-b", "loop-a", false},
      {"in-abs", project.Join("sub/new.txt"), true},
      {"in-rel", "sub/new.txt", true},
      {"in-chain", "in-rel", true},
  };
  // The links are all made before any is checked, because the chains and loops name one another. A
  // symlink can be created before its target exists.
  for (const Case& c : cases) std::filesystem::create_symlink(c.target, project.Join(c.link));
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.link).allowed, c.allowed) << c.link << " -> " << c.target;
    EXPECT_EQ(Check(c.link + "/x").allowed, c.allowed) << c.link << "/x";
  }
}

TEST_F(PathRulesTest, IgnoreFilePatterns) {
  project.Write(".cursorignore",
                "# comment\n\nsecret.txt\r\nbuild/\n*.log\ndocs/*.md\nconfig/keys\na?c\n"
                "x\xfe*\n");
  // A pattern without "*" is compared as literal names at any depth: config/keys covers
  // x/config/keys/id, and a?c covers a directory of just that name but not abc. One with "*" must
  // match the whole path, so *.log takes a.log but not sub/a.log. The trailing slash ties build/
  // to the top, which leaves src/build/out.o allowed.
  struct Case {
    const char* rel;
    const char* reason;  // "" when allowed
  } cases[] = {
      {"secret.txt", ".cursorignore:secret.txt"},
      {"a/secret.txt", ".cursorignore:secret.txt"},
      {"a/secret.txt.bak", ""},
      {"build", ".cursorignore:build/"},
      {"build/out.o", ".cursorignore:build/"},
      {"src/build/out.o", ""},
      {"a.log", ".cursorignore:*.log"},
      {"sub/a.log", ""},
      {"docs/a.md", ".cursorignore:docs/*.md"},
      {"docs/sub/a.md", ""},
      {"x/config/keys/id", ".cursorignore:config/keys"},
      {"abc", ""},
      {"x/a?c/y", ".cursorignore:a?c"},
      {"# comment", ""},
      // Names that are not UTF-8 match as if each such byte were U+FFFD.
      {"a\xff.log", ".cursorignore:*.log"},
      {"\xc3.log", ".cursorignore:*.log"},
      {"x\xfe\xff", ".cursorignore:x\xfe*"},
  };
  for (const Case& c : cases) {
    AccessDecision d = Check(c.rel);
    EXPECT_EQ(d.allowed, std::string(c.reason).empty()) << c.rel;
    EXPECT_EQ(d.reason, c.reason) << c.rel;
  }
}

TEST_F(PathRulesTest, FirstMatchingPatternIsNamed) {
  project.Write(".cursorignore", "*.txt\nsecret.txt\n");
  EXPECT_EQ(Check("secret.txt").reason, ".cursorignore:*.txt");
}

TEST_F(PathRulesTest, ChangesToTheIgnoreFileApplyAtOnce) {
  EXPECT_TRUE(Check("x.tmp").allowed);
  project.Write(".cursorignore", "x.tmp\n");
  // The same context gives the new answer without being told of the change.
  EXPECT_FALSE(Check("x.tmp").allowed);
}

TEST_F(PathRulesTest, UnreadableIgnoreFileDeniesEverything) {
  // A directory under that name makes reading fail even for root, whom permission bits would not
  // stop.
  std::filesystem::create_directory(project.Join(".cursorignore"));
  AccessDecision d = Check("a.txt");
  EXPECT_FALSE(d.allowed);
  EXPECT_NE(d.reason.find("is a directory"), std::string::npos) << d.reason;
}

}  // namespace
}  // namespace mivo
