/*
 * Checks what the agent is told about a project and what it may do there: the status line, the
 * permission switches, the prompt and the directory overview. The switches are set on the workflow
 * and carried over to a context by AutoApprove. The overview tests work on files held in memory,
 * except for the last one, which needs a path that does not exist.
 */
#include "coding/project_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/faulty_fs.h"
#include "support/mem_fs.h"

namespace mivo::coding {
namespace {

using mivo::testing::MemFS;
using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(ProjectContextTest, StatusLineAndStartupOption) {
  MivoAgentWorkflow wf;
  EXPECT_EQ(GetStatus(wf), "plan: off  allow-edits: off  allow-shell: off  session-id: ");
  // An empty option is accepted and leaves the switches as they are.
  EXPECT_FALSE(SetAllowToolsStartup(wf, ""));
  EXPECT_FALSE(wf.AllowEdits());
  EXPECT_FALSE(SetAllowToolsStartup(wf, "  ALL "));
  EXPECT_TRUE(wf.AllowEdits());
  EXPECT_TRUE(wf.AllowShell());
  wf.SetSessionID("abc");
  wf.SetPlanMode(true);
  EXPECT_EQ(GetStatus(wf), "plan: on  allow-edits: on  allow-shell: on  session-id: abc");
  // The message quotes the argument as given, trailing space included, although "  ALL " was
  // accepted above.
  Error err = SetAllowToolsStartup(wf, "write ");
  EXPECT_EQ(err.Text(), "invalid allow-tools mode \"write \": want edits, shell, or all");
}

TEST(ProjectContextTest, AutoApproveFollowsTheSwitches) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/p");
  ASSERT_FALSE(SetAllowToolsStartup(wf, "edits"));
  AutoApprove(wf, ctx);
  EXPECT_EQ(ctx->Switches(), (PermissionSwitches{.allow_edits = true, .allow_shell = false}));
  EXPECT_EQ(ctx->GetPermission("edit_file", ToolEffect::kWritesFiles), Permission::kAllow);
  // Only edits were switched on, so a command still has to be asked about, while a read-only tool
  // is allowed without any switch.
  EXPECT_EQ(ctx->GetPermission("run_command", ToolEffect::kRunsCommands), Permission::kAsk);
  EXPECT_EQ(ctx->GetPermission("grep", ToolEffect::kReadOnly), Permission::kAllow);
}

TEST(ProjectContextTest, PromptNamesTheToolsAndTheDirectory) {
  std::string prompt = GetMivoPrompt();
  for (const char* word : {"`agent`", "`subagent_type`", "`explorer`", "`general`",
                           "`search_documentation`", "How to proceed:"}) {
    EXPECT_THAT(prompt, HasSubstr(word));
  }
  // The prompt takes no context, so it names the directory of the process and not a base path.
  EXPECT_THAT(prompt,
              EndsWith("\n\nCurrent directory: " + std::filesystem::current_path().string()));
}

// A project held in memory, at /p.
std::shared_ptr<Context> ProjectIn(std::shared_ptr<FS> fs) {
  auto ctx = NewContext(CancelCtx(), "/p");
  ctx->SetFS(std::move(fs));
  return ctx;
}

TEST(ProjectContextTest, OverviewReadsTheFirstDirectoryWholeThenStops) {
  auto fs = std::make_shared<MemFS>();
  // The number is padded to three digits, so f149 also comes last in name order; finding it shows
  // that the first directory was not cut short.
  for (int i = 0; i < 150; ++i) fs->Write(fmt::format("/p/f{:03}.txt", i), "");
  fs->Write("/p/sub/inner.txt", "");
  auto overview = GetDirectoryStructure(ProjectIn(fs));
  ASSERT_TRUE(overview.has_value()) << overview.error().Text();
  EXPECT_THAT(*overview, HasSubstr("/p/f149.txt\n"));
  EXPECT_THAT(*overview, HasSubstr("/p/sub/\n"));
  EXPECT_THAT(*overview, ::testing::Not(HasSubstr("inner.txt")));
  EXPECT_THAT(*overview,
              EndsWith("There are more directories to explore. Use the 'list_dir' or 'explorer' "
                       "tool to explore them.\n"));
}

TEST(ProjectContextTest, OverviewLeavesOutIgnoredAndUnreadablePaths) {
  auto files = std::make_shared<MemFS>();
  // The bare name excludes the directory /p/secret as well as the file /p/a/secret one level down.
  files->Write("/p/.cursorignore", "secret\n");
  files->Write("/p/secret/key.txt", "");
  files->Write("/p/a/secret", "");
  files->Write("/p/a/b.txt", "");
  files->Write("/p/locked/x.txt", "");
  auto fs = std::make_shared<mivo::testing::FaultyFS>(files);
  // A directory that cannot be read keeps its own line but lists nothing beneath it, and the
  // overview as a whole still succeeds.
  fs->FailReadDir("/p/locked", ErrPermission);
  auto ctx = ProjectIn(fs);
  auto overview = GetDirectoryStructure(ctx);
  ASSERT_TRUE(overview.has_value()) << overview.error().Text();
  EXPECT_EQ(*overview, "/p/.cursorignore\n/p/a/\n/p/a/b.txt\n/p/locked/\n");
  auto history = GetDirectoryStructureContext(ctx, {{.Role = "user", .Content = "q"}});
  ASSERT_TRUE(history.has_value());
  // The overview is added as one message after the existing history.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->back().Content,
            "<system-reminder># Current directory structure:\n" + *overview + "</system-reminder>");
}

TEST(ProjectContextTest, UnreadableBasePathFails) {
  auto ctx = NewContext(CancelCtx(), "/no/such/dir");
  EXPECT_FALSE(GetDirectoryStructure(ctx).has_value());
  EXPECT_FALSE(GetDirectoryStructureContext(ctx, {}).has_value());
}

}  // namespace
}  // namespace mivo::coding
