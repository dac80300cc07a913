/*
 * Checks how a comma-separated list of modes and tool names becomes permissions in two places: the
 * edits and shell switches of the workflow, and entries by tool name in the Context. The call
 * returns an error value that tests false on success. Each case starts with a new workflow and
 * context, because a successful call changes both. A refused list has to leave both as they were.
 */
#include "coding/allow_tools.h"

#include <gtest/gtest.h>

namespace mivo::coding {
namespace {

TEST(AllowToolsTest, ToolNamesGetAnAllowEntryThatSubAgentsSee) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/p");
  // Blanks around an item and its letter case don't matter for a tool name: " Run_Command "
  // becomes the entry run_command.
  ASSERT_FALSE(ApplyAllowTools(wf, *ctx, " Run_Command ,edit_file"));
  EXPECT_FALSE(wf.AllowEdits());
  EXPECT_FALSE(wf.AllowShell());
  auto sub = ctx->Sub();
  EXPECT_EQ(sub->GetPermission("run_command", ToolEffect::kRunsCommands), Permission::kAllow);
  EXPECT_EQ(sub->GetPermission("edit_file", ToolEffect::kWritesFiles), Permission::kAllow);
  // write_file has the same effect as edit_file and still asks, so an entry covers one tool, not
  // its whole kind.
  EXPECT_EQ(sub->GetPermission("write_file", ToolEffect::kWritesFiles), Permission::kAsk);
}

TEST(AllowToolsTest, ModesAndNamesMix) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/p");
  ASSERT_FALSE(ApplyAllowTools(wf, *ctx, "edits,run_command"));
  EXPECT_TRUE(wf.AllowEdits());
  EXPECT_FALSE(wf.AllowShell());
  EXPECT_EQ(ctx->PermissionEntry("run_command"), Permission::kAllow);
}

TEST(AllowToolsTest, UnknownItemIsRefusedAndNothingIsApplied) {
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"write", "invalid allow-tools mode \"write\": want edits, shell, or all"},
      {"Write ", "invalid allow-tools mode \"Write \": want edits, shell, or all"},
      {"all,run_command,rm", "invalid allow-tools mode \"rm\": want edits, shell, or all"},
  };
  // In the last case the bad item comes after two good ones, so applying items while reading them
  // would leave traces here.
  for (const Case& c : cases) {
    MivoAgentWorkflow wf;
    auto ctx = NewContext(CancelCtx(), "/p");
    EXPECT_EQ(ApplyAllowTools(wf, *ctx, c.value).Text(), c.error);
    EXPECT_FALSE(wf.AllowEdits()) << c.value;
    EXPECT_FALSE(wf.AllowShell()) << c.value;
    EXPECT_FALSE(ctx->PermissionEntry("run_command")) << c.value;
  }
}

TEST(AllowToolsTest, EmptyValueChangesNothing) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/p");
  EXPECT_FALSE(ApplyAllowTools(wf, *ctx, ""));
  // Blank items are skipped, not refused as unknown.
  EXPECT_FALSE(ApplyAllowTools(wf, *ctx, " , "));
  EXPECT_FALSE(wf.AllowEdits());
  EXPECT_FALSE(ctx->PermissionEntry("run_command"));
}

}  // namespace
}  // namespace mivo::coding
