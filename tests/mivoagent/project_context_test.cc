/*
 * Checks how a workflow's switches and a project directory turn into text and permissions. The
 * switches live in a MivoAgentWorkflow, and AutoApprove carries them into a context, so they have
 * to be set before it runs and the permissions are read from the context afterwards. The directory
 * tests open a context on a temporary tree and compare the listing that GetDirectoryStructure
 * builds. GetDirectoryStructureContext adds that same listing to a chat history.
 */
#include "mivoagent/project_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/faulty_fs.h"
#include "support/temp_dir.h"

namespace mivo::mivoagent {
namespace {

using mivo::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(ProjectContextTest, StatusLineAndStartupOption) {
  MivoAgentWorkflow wf;
  EXPECT_EQ(GetStatus(wf), "plan: off  allow-edits: off  allow-shell: off  session-id: ");
  // An Error tests true when it holds a failure, so this expects the empty mode to be accepted and
  // to leave the switches off.
  EXPECT_FALSE(SetAllowToolsStartup(wf, ""));
  EXPECT_FALSE(wf.AllowEdits());
  EXPECT_FALSE(SetAllowToolsStartup(wf, "  ALL "));
  EXPECT_TRUE(wf.AllowEdits());
  EXPECT_TRUE(wf.AllowShell());
  wf.SetSessionID("abc");
  wf.SetPlanMode(true);
  EXPECT_EQ(GetStatus(wf), "plan: on  allow-edits: on  allow-shell: on  session-id: abc");
  Error err = SetAllowToolsStartup(wf, "write ");
  // The message quotes the mode exactly as given, with its trailing space, although blanks around
  // a valid mode are ignored.
  EXPECT_EQ(err.Text(), "invalid allow-tools mode \"write \": want edits, shell, or all");
}

TEST(ProjectContextTest, AutoApproveFollowsTheSwitches) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/p");
  ASSERT_FALSE(SetAllowToolsStartup(wf, "edits"));
  AutoApprove(wf, ctx);
  EXPECT_EQ(ctx->GetPermission("edit_file"), "allow");
  EXPECT_EQ(ctx->GetPermission("write_file"), "allow");
  EXPECT_EQ(ctx->GetPermission("run_command"), "ask");
  EXPECT_EQ(ctx->GetPermission("grep"), "allow");
}

TEST(ProjectContextTest, PromptNamesTheToolsAndTheDirectory) {
  std::string prompt = GetMivoPrompt();
  for (const char* word : {"`agent`", "`subagent_type`", "`explorer`", "`general`",
                           "`search_documentation`", "How to proceed:"}) {
    EXPECT_THAT(prompt, HasSubstr(word));
  }
  EXPECT_THAT(prompt,
              EndsWith("\n\nCurrent directory: " + std::filesystem::current_path().string()));
}

TEST(ProjectContextTest, OverviewReadsTheFirstDirectoryWholeThenStops) {
  TempDir dir;
  // Zero padding gives f000.txt to f149.txt, so f149.txt is also the last of them by name and its
  // presence shows that the list was not cut short.
  for (int i = 0; i < 150; ++i) dir.Write(fmt::format("f{:03}.txt", i), "");
  dir.Write("sub/inner.txt", "");
  auto ctx = NewContext(CancelCtx(), dir.path());
  auto overview = GetDirectoryStructure(ctx);
  ASSERT_TRUE(overview.has_value()) << overview.error().Text();
  EXPECT_THAT(*overview, HasSubstr(dir.Join("f149.txt") + "\n"));
  EXPECT_THAT(*overview, HasSubstr(dir.Join("sub") + "/\n"));
  EXPECT_THAT(*overview, ::testing::Not(HasSubstr("inner.txt")));
  EXPECT_THAT(*overview,
              EndsWith("There are more directories to explore. Use the 'list_dir' or 'explorer' "
                       "tool to explore them.\n"));
}

TEST(ProjectContextTest, OverviewLeavesOutIgnoredAndUnreadablePaths) {
  TempDir dir;
  // The bare name matches at any depth and for both kinds of entry: the directory secret and the
  // file a/secret both drop out.
  dir.Write(".cursorignore", "secret\n");
  dir.Write("secret/key.txt", "");
  dir.Write("a/secret", "");
  dir.Write("a/b.txt", "");
  dir.Write("locked/x.txt", "");
  auto fs = std::make_shared<mivo::testing::FaultyFS>();
  // Only reading inside the directory fails. Its own line comes from its parent's listing, so it
  // still appears, without x.txt.
  fs->FailReadDir(dir.Join("locked"), ErrPermission);
  auto ctx = NewContext(CancelCtx(), dir.path());
  ctx->SetFS(fs);
  auto overview = GetDirectoryStructure(ctx);
  ASSERT_TRUE(overview.has_value()) << overview.error().Text();
  // A directory's content directly follows its own line, so a/b.txt comes before locked/.
  EXPECT_EQ(*overview, dir.Join(".cursorignore") + "\n" + dir.Join("a") + "/\n" +
                           dir.Join("a/b.txt") + "\n" + dir.Join("locked") + "/\n");
  auto history = GetDirectoryStructureContext(ctx, {{.Role = "user", .Content = "q"}});
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->back().Content,
            "<system-reminder># Current directory structure:\n" + *overview + "</system-reminder>");
}

TEST(ProjectContextTest, UnreadableBasePathFails) {
  auto ctx = NewContext(CancelCtx(), "/no/such/dir");
  // An unreadable base path is an error, unlike an unreadable directory below it, which is just
  // listed without content.
  EXPECT_FALSE(GetDirectoryStructure(ctx).has_value());
  EXPECT_FALSE(GetDirectoryStructureContext(ctx, {}).has_value());
}

}  // namespace
}  // namespace mivo::mivoagent
