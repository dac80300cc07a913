#include "core/permission.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mivo {
namespace {

TEST(PermissionTest, EffectAndSwitchesGiveThePermission) {
  constexpr auto kAllow = Permission::kAllow;
  constexpr auto kAsk = Permission::kAsk;
  const ToolEffect kUnknown = static_cast<ToolEffect>(42);
  // One row per effect: the permission with no switch, edits allowed, shell allowed, both.
  struct Row {
    ToolEffect effect;
    Permission none, edits, shell, all;
  } rows[] = {
      {ToolEffect::kReadOnly, kAllow, kAllow, kAllow, kAllow},
      {ToolEffect::kAsksUser, kAllow, kAllow, kAllow, kAllow},
      {ToolEffect::kWritesFiles, kAsk, kAllow, kAsk, kAllow},
      {ToolEffect::kRunsCommands, kAsk, kAsk, kAllow, kAllow},
      {ToolEffect::kRunsFixedCommands, kAllow, kAllow, kAllow, kAllow},
      {ToolEffect::kSteersWorkflow, kAllow, kAllow, kAllow, kAllow},
      {kUnknown, kAsk, kAsk, kAsk, kAsk},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.effect));
    EXPECT_EQ(EffectPermission(r.effect, {}), r.none);
    EXPECT_EQ(EffectPermission(r.effect, {.allow_edits = true}), r.edits);
    EXPECT_EQ(EffectPermission(r.effect, {.allow_shell = true}), r.shell);
    EXPECT_EQ(EffectPermission(r.effect, {.allow_edits = true, .allow_shell = true}), r.all);
  }
}

// The checks and the git tools run what the project's files say (a Makefile, git's hooks and
// configuration): in a project the user did not trust they count as commands.
TEST(PermissionTest, FixedCommandsAskInAProjectNotTrusted) {
  const PermissionSwitches untrusted{.project_trusted = false};
  EXPECT_EQ(EffectPermission(ToolEffect::kRunsFixedCommands, untrusted), Permission::kAsk);
  EXPECT_EQ(EffectPermission(ToolEffect::kRunsFixedCommands,
                             {.allow_edits = true, .project_trusted = false}),
            Permission::kAsk);
  EXPECT_EQ(EffectPermission(ToolEffect::kRunsFixedCommands,
                             {.allow_shell = true, .project_trusted = false}),
            Permission::kAllow);
  // What the trust does not concern keeps its rule.
  EXPECT_EQ(EffectPermission(ToolEffect::kReadOnly, untrusted), Permission::kAllow);
  EXPECT_EQ(
      EffectPermission(ToolEffect::kWritesFiles, {.allow_edits = true, .project_trusted = false}),
      Permission::kAllow);
}

TEST(PermissionTest, Names) {
  EXPECT_EQ(PermissionName(Permission::kAllow), "allow");
  EXPECT_EQ(PermissionName(Permission::kAsk), "ask");
  EXPECT_EQ(PermissionName(Permission::kDeny), "deny");
  EXPECT_EQ(PermissionName(static_cast<Permission>(7)), "unknown");
  std::ostringstream os;
  os << Permission::kDeny;
  EXPECT_EQ(os.str(), "deny");
}

}  // namespace
}  // namespace mivo
