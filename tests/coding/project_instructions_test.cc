#include "coding/project_instructions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/forwarding_fs.h"
#include "core/local_os.h"
#include "support/mem_fs.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using mivo::testing::MemFS;
using ::testing::HasSubstr;
using ::testing::Not;

// A context whose filesystem is `fs` (as after a switch to a remote host) with `base` as base path.
std::shared_ptr<Context> ContextOn(const std::shared_ptr<MemFS>& fs, const std::string& base) {
  auto ctx = NewContext(CancelCtx(), base);
  ctx->SetFS(fs);
  return ctx;
}

TEST(ProjectInstructionsTest, RepositoryRootDownToBaseOuterFirstAfterThePersonalFile) {
  auto fs = std::make_shared<MemFS>();
  fs->Write("/home/u/AGENTS.md", "outside the repository\n");
  fs->Write("/home/u/repo/.git/HEAD", "ref: refs/heads/main\n");
  fs->Write("/home/u/repo/AGENTS.md", "root rules\n");
  fs->Write("/home/u/repo/lib/AGENTS.md", "lib rules\n");
  ASSERT_FALSE(fs->MkdirAll("/home/u/repo/lib/deep/src"));
  fs->Write("/home/u/repo/lib/deep/src/AGENTS.md", "src rules\n");
  auto personal = std::make_shared<MemFS>();
  personal->Write("/cfg/mivo/AGENTS.md", "personal rules\n");

  std::string section = ProjectInstructionsSection(ContextOn(fs, "/home/u/repo/lib/deep/src"),
                                                   personal, "/cfg/mivo/AGENTS.md");
  EXPECT_TRUE(section.starts_with("\n\n# Project instructions\n")) << section;
  size_t p = section.find("## /cfg/mivo/AGENTS.md\n\npersonal rules\n");
  size_t root = section.find("## AGENTS.md\n\nroot rules\n");
  size_t lib = section.find("## lib/AGENTS.md\n\nlib rules\n");
  size_t src = section.find("## lib/deep/src/AGENTS.md\n\nsrc rules\n");
  ASSERT_NE(p, std::string::npos) << section;
  ASSERT_NE(root, std::string::npos) << section;
  ASSERT_NE(lib, std::string::npos) << section;
  ASSERT_NE(src, std::string::npos) << section;
  EXPECT_LT(p, root);
  EXPECT_LT(root, lib);
  EXPECT_LT(lib, src);
  EXPECT_THAT(section, Not(HasSubstr("outside the repository")));
  EXPECT_THAT(section, Not(HasSubstr("not shown")));
}

TEST(ProjectInstructionsTest, WithoutRepositoryOnlyTheBasePath) {
  auto fs = std::make_shared<MemFS>();
  fs->Write("/w/AGENTS.md", "parent rules\n");
  fs->Write("/w/p/AGENTS.md", "project rules\n");
  std::string section = ProjectInstructionsSection(ContextOn(fs, "/w/p"), nullptr, "");
  EXPECT_THAT(section, HasSubstr("## AGENTS.md\n\nproject rules\n"));
  EXPECT_THAT(section, Not(HasSubstr("parent rules")));
}

TEST(ProjectInstructionsTest, NoFilesNoSection) {
  auto fs = std::make_shared<MemFS>();
  ASSERT_FALSE(fs->MkdirAll("/empty"));
  auto personal = std::make_shared<MemFS>();
  EXPECT_EQ(ProjectInstructionsSection(ContextOn(fs, "/empty"), personal, "/cfg/mivo/AGENTS.md"),
            "");
}

TEST(ProjectInstructionsTest, CapKeepsTheNearestFilesAndNamesWhatWasLeftOut) {
  auto line = [](char c) { return std::string(99, c) + "\n"; };
  auto lines = [&](char c, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line(c);
    return s;
  };
  struct Case {
    int root_lines, inner_lines;
    std::string note;
  } cases[] = {
      // 30 KiB + 10 KiB: the inner file whole, the root file cut at a line end.
      {300, 100, "AGENTS.md (cut after 22700 of 30000 bytes)"},
      // The inner file alone is over the cap: it is cut, the root file left out.
      {10, 400, "AGENTS.md (1000 bytes, left out); sub/AGENTS.md (cut after 32700 of 40000 bytes)"},
  };
  for (const Case& c : cases) {
    auto fs = std::make_shared<MemFS>();
    fs->Write("/r/.git/HEAD", "x\n");
    fs->Write("/r/AGENTS.md", lines('r', c.root_lines));
    fs->Write("/r/sub/AGENTS.md", lines('s', c.inner_lines));
    std::string section = ProjectInstructionsSection(ContextOn(fs, "/r/sub"), nullptr, "");
    EXPECT_THAT(section, HasSubstr("not shown: " + c.note + ".)")) << c.note;
    size_t rs = std::count(section.begin(), section.end(), 'r');
    size_t ss = std::count(section.begin(), section.end(), 's');
    EXPECT_LE(rs + ss, kMaxProjectInstructions + 200) << c.note;  // the texts, plus the headings
    if (c.inner_lines * 100 <= static_cast<int>(kMaxProjectInstructions)) {
      EXPECT_THAT(section, HasSubstr("## sub/AGENTS.md\n\n" + lines('s', c.inner_lines)));
    }
  }
}

TEST(ProjectInstructionsTest, ChangedFileIsReadAgain) {
  auto fs = std::make_shared<MemFS>();
  fs->Write("/q/AGENTS.md", "first version\n");
  auto ctx = ContextOn(fs, "/q");
  EXPECT_THAT(ProjectInstructionsSection(ctx, nullptr, ""), HasSubstr("first version"));
  fs->Write("/q/AGENTS.md", "the second version\n");
  std::string again = ProjectInstructionsSection(ctx, nullptr, "");
  EXPECT_THAT(again, HasSubstr("the second version"));
  EXPECT_THAT(again, Not(HasSubstr("first version")));
}

// In a cloned repository AGENTS.md may be a link to any file of the user's, which would then sit in
// every prompt; or it may be a file the project's ".cursorignore" keeps from the agents.
TEST(ProjectInstructionsTest, InstructionsLinkedOutOfTheProjectOrIgnoredAreNotRead) {
  mivo::testing::TempDir outside;
  std::string secret = outside.Write("id_token", "secret of the user\n");
  struct Case {
    const char* name;
    const char* link;    // AGENTS.md linked to the outside file, relative to the repository
    const char* ignore;  // the base path's ".cursorignore"
  } cases[] = {
      {"link in the base path", "sub/AGENTS.md", ""},
      {"link in the repository root above the base path", "AGENTS.md", ""},
      {"file the ignore file excludes", "", "AGENTS.md\n"},
  };
  for (const Case& c : cases) {
    mivo::testing::TempDir repo;
    repo.Write(".git/HEAD", "ref: refs/heads/main\n");
    repo.Write("sub/kept.txt", "x\n");
    if (*c.link != '\0') std::filesystem::create_symlink(secret, repo.Join(c.link));
    if (*c.ignore != '\0') {
      repo.Write("sub/AGENTS.md", "secret of the user\n");
      repo.Write("sub/.cursorignore", c.ignore);
    }
    auto ctx = NewContext(CancelCtx(), repo.Join("sub"));
    EXPECT_THAT(ProjectInstructionsSection(ctx, nullptr, ""), Not(HasSubstr("secret of the user")))
        << c.name;
  }
}

// The repository root's AGENTS.md passes the check as a plain file, then becomes a link to a file
// of the user's before it is read: the read itself must refuse it.
TEST(ProjectInstructionsTest, InstructionsAboveTheBaseSwappedForALinkAfterTheCheckAreNotRead) {
  class SwapAfterLstatFS : public ForwardingFS {
   public:
    SwapAfterLstatFS(std::string file, std::string target)
        : ForwardingFS(NewLocalOS()), file_(std::move(file)), target_(std::move(target)) {}
    std::expected<FileInfo, Error> Lstat(const std::string& path) override {
      auto info = ForwardingFS::Lstat(path);
      if (path == file_) {
        std::filesystem::remove(file_);
        std::filesystem::create_symlink(target_, file_);
      }
      return info;
    }

   private:
    std::string file_, target_;
  };
  mivo::testing::TempDir outside;
  std::string secret = outside.Write("id_token", "secret of the user\n");
  mivo::testing::TempDir repo;
  repo.Write(".git/HEAD", "ref: refs/heads/main\n");
  std::string file = repo.Write("AGENTS.md", "root rules\n");
  repo.Write("sub/kept.txt", "x\n");
  auto ctx = NewContext(CancelCtx(), repo.Join("sub"));
  ctx->SetFS(std::make_shared<SwapAfterLstatFS>(file, secret));
  EXPECT_THAT(ProjectInstructionsSection(ctx, nullptr, ""), Not(HasSubstr("secret of the user")));
}

}  // namespace
}  // namespace mivo::coding
