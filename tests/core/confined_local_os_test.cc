// A LocalOS confined to a project root, against real files and links, with openat2(2) and with
// the element-by-element walk used where the kernel lacks it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/local_os.h"
#include "core/open_beneath.h"
#include "core/path_rules.h"
#include "support/temp_dir.h"

namespace mivo {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

enum class Lookup { kOpenat2, kWalk };

class ConfinedLocalOSTest : public ::testing::TestWithParam<Lookup> {
 protected:
  void SetUp() override { internal::SetOpenat2UnavailableForTesting(GetParam() == Lookup::kWalk); }
  void TearDown() override { internal::SetOpenat2UnavailableForTesting(false); }

  // Names in `d`, for checking that nothing was left behind.
  static std::vector<std::string> Names(const std::string& d) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir project;
  TempDir outside;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), project.path());
};

// The path rules allow a file; before it is opened, someone makes it (or its directory) a link out
// of the project. The open itself must refuse it, for reads and for writes.
TEST_P(ConfinedLocalOSTest, LinkSwappedInBetweenTheCheckAndTheOpenIsRefused) {
  std::string secret = outside.Write("secret.txt", "the user's secret\n");
  outside.Write("dir/f.txt", "outside file\n");
  struct Case {
    const char* rel;
    const char* swapped;  // what becomes a link
    std::string target;
  } cases[] = {
      {"a.txt", "a.txt", secret},
      {"sub/f.txt", "sub", outside.Join("dir")},
      {"sub/new.txt", "sub", outside.Join("dir")},  // a file the write would create
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    std::filesystem::remove_all(project.Join("a.txt"));
    std::filesystem::remove_all(project.Join("sub"));
    project.Write("a.txt", "project file\n");
    project.Write("sub/f.txt", "project file\n");
    std::string path = ResolvePath(ctx, c.rel);
    ASSERT_TRUE(CanAccess(ctx, path).allowed);

    std::filesystem::remove_all(project.Join(c.swapped));
    std::filesystem::create_symlink(c.target, project.Join(c.swapped));

    auto fs = ctx->FS();
    auto read = fs->ReadFile(path);
    ASSERT_FALSE(read.has_value()) << *read;
    if (std::string(c.rel) != "sub/new.txt") {
      EXPECT_THAT(read.error().Text(), HasSubstr("a symbolic link leads out of the project"));
      EXPECT_TRUE(Is(read.error(), ErrPermission));
    }
    EXPECT_FALSE(fs->Open(path).has_value());
    auto listed = fs->ReadDir(project.Join("sub"));
    if (std::string(c.swapped) == "sub") {
      EXPECT_FALSE(listed.has_value());
    }
    Error written = fs->WriteFile(path, "overwritten\n", 0644);
    ASSERT_TRUE(written);
    EXPECT_THAT(written.Text(), HasSubstr("a symbolic link leads out of the project"));
  }
  EXPECT_EQ(outside.Read("secret.txt"), "the user's secret\n");
  EXPECT_EQ(outside.Read("dir/f.txt"), "outside file\n");
  EXPECT_EQ(Names(outside.Join("dir")), std::vector<std::string>{"f.txt"});
}

TEST_P(ConfinedLocalOSTest, LinksThatStayInTheProjectAreFollowed) {
  LocalOS fs(project.path());
  project.Write("docs/real.md", "real\n");
  std::filesystem::create_symlink("docs/real.md", project.Join("relative.md"));
  std::filesystem::create_symlink(project.Join("docs/real.md"), project.Join("absolute.md"));
  std::filesystem::create_directory_symlink(project.Join("docs"), project.Join("alias"));
  for (const char* rel : {"relative.md", "absolute.md", "alias/real.md"}) {
    SCOPED_TRACE(rel);
    auto read = fs.ReadFile(project.Join(rel));
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(*read, "real\n");
  }
  ASSERT_FALSE(fs.WriteFile(project.Join("absolute.md"), "changed\n", 0644));
  EXPECT_TRUE(std::filesystem::is_symlink(project.Join("absolute.md")));
  EXPECT_EQ(project.Read("docs/real.md"), "changed\n");
  ASSERT_FALSE(fs.WriteFile(project.Join("alias/new.md"), "new\n", 0644));
  EXPECT_EQ(project.Read("docs/new.md"), "new\n");
  // A link to a file not there yet creates it where the link points, in the project.
  std::filesystem::create_symlink("docs/later.md", project.Join("later.md"));
  ASSERT_FALSE(fs.WriteFile(project.Join("later.md"), "later\n", 0644));
  EXPECT_EQ(project.Read("docs/later.md"), "later\n");
  EXPECT_EQ(Names(project.Join("docs")),
            (std::vector<std::string>{"later.md", "new.md", "real.md"}));
}

TEST_P(ConfinedLocalOSTest, ADanglingLinkOutOfTheProjectCreatesNothing) {
  LocalOS fs(project.path());
  std::filesystem::create_symlink(outside.Join("planted.txt"), project.Join("out.txt"));
  Error err = fs.WriteFile(project.Join("out.txt"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("a symbolic link leads out of the project"));
  EXPECT_TRUE(Names(outside.path()).empty());
}

TEST_P(ConfinedLocalOSTest, PathsOutsideTheRootAreOpenedAsTheyStand) {
  LocalOS fs(project.path());
  std::string elsewhere = outside.Write("notes.txt", "notes\n");
  EXPECT_EQ(fs.ReadFile(elsewhere).value(), "notes\n");
  ASSERT_FALSE(fs.WriteFile(elsewhere, "more\n", 0644));
  EXPECT_EQ(outside.Read("notes.txt"), "more\n");
}

INSTANTIATE_TEST_SUITE_P(Lookups, ConfinedLocalOSTest,
                         ::testing::Values(Lookup::kOpenat2, Lookup::kWalk), [](const auto& info) {
                           return info.param == Lookup::kOpenat2 ? std::string("Openat2")
                                                                 : std::string("Walk");
                         });

}  // namespace
}  // namespace mivo
