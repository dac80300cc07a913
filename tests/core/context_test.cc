#include "core/context.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/local_os.h"
#include "core/sentinels.h"

namespace mivo {
namespace {

TEST(ContextTest, PermissionsFallBackThroughTheChain) {
  auto root = NewContext(CancelCtx(), "/p");
  EXPECT_EQ(root->PermissionEntry("anything"), std::nullopt);
  root->SetPermission("run_command", Permission::kAsk);
  auto child = root->Sub();
  EXPECT_EQ(child->PermissionEntry("run_command"), Permission::kAsk);
  child->SetPermission("run_command", Permission::kAllow);
  EXPECT_EQ(child->PermissionEntry("run_command"), Permission::kAllow);
  EXPECT_EQ(root->PermissionEntry("run_command"), Permission::kAsk);
}

TEST(ContextTest, SwitchesFallBackThroughTheChain) {
  auto root = NewContext(CancelCtx(), "/p");
  auto child = root->Sub();
  EXPECT_EQ(child->Switches(), PermissionSwitches{});
  root->SetSwitches({.allow_edits = true});
  EXPECT_EQ(child->Switches(), PermissionSwitches{.allow_edits = true});
  child->SetSwitches({.allow_shell = true});
  EXPECT_EQ(child->Switches(), PermissionSwitches{.allow_shell = true});
  EXPECT_EQ(root->Switches(), PermissionSwitches{.allow_edits = true});
}

// A tool that no context names is judged by its effect; before, it ran unasked whatever it did.
TEST(ContextTest, AToolWithoutAnEntryIsJudgedByItsEffect) {
  auto root = NewContext(CancelCtx(), "/p");
  EXPECT_EQ(root->GetPermission("new_writer", ToolEffect::kWritesFiles), Permission::kAsk);
  EXPECT_EQ(root->GetPermission("new_reader", ToolEffect::kReadOnly), Permission::kAllow);
  root->SetSwitches({.allow_edits = true});
  EXPECT_EQ(root->Sub()->GetPermission("new_writer", ToolEffect::kWritesFiles), Permission::kAllow);
}

// What is decided per tool beats what the effect would give, in either direction.
TEST(ContextTest, AnEntryBeatsTheEffect) {
  auto root = NewContext(CancelCtx(), "/p");
  root->SetSwitches({.allow_edits = true, .allow_shell = true});
  root->SetPermission("mcp__s__write", Permission::kAsk);
  EXPECT_EQ(root->GetPermission("mcp__s__write", ToolEffect::kRunsCommands), Permission::kAsk);
  auto child = root->Sub();
  child->SetPermission("run_command", Permission::kDeny);
  EXPECT_EQ(child->GetPermission("run_command", ToolEffect::kRunsCommands), Permission::kDeny);
  EXPECT_EQ(root->GetPermission("run_command", ToolEffect::kRunsCommands), Permission::kAllow);
  root->SetPermission("trusted_tool", Permission::kAllow);
  EXPECT_EQ(child->GetPermission("trusted_tool", ToolEffect::kRunsCommands), Permission::kAllow);
}

TEST(ContextTest, SubSharesCancellationBasePathAndFS) {
  CancelCtx cancel = CancelCtx().WithCancel();
  auto root = NewContext(cancel, "/p");
  auto fs = NewLocalOS();
  root->SetFS(fs);
  auto child = root->Sub();
  EXPECT_EQ(child->GetBasePath(), "/p");
  EXPECT_EQ(child->FS(), fs);
  // The child has no identifier of its own, but the CancelCtx it carries still leads to the
  // root's.
  EXPECT_EQ(child->SessionID(), "");
  EXPECT_EQ(SessionIDFromContext(child->GetContext()), root->SessionID());
  cancel.Cancel();
  EXPECT_TRUE(child->GetContext().Done());
}

TEST(ContextTest, SessionIdentifierIsAVersion4UUID) {
  auto a = NewContext(CancelCtx(), "/p");
  auto b = NewContext(CancelCtx(), "/p");
  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant.
  EXPECT_TRUE(RE2::FullMatch(a->SessionID(),
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << a->SessionID();
  EXPECT_NE(a->SessionID(), b->SessionID());
  EXPECT_EQ(SessionIDFromContext(a->GetContext().WithCancel()), a->SessionID());
  EXPECT_EQ(SessionIDFromContext(CancelCtx()), "");
}

TEST(ContextTest, FSDefaultsToLocal) {
  Context bare(CancelCtx(), "/p", nullptr, {}, nullptr, "");
  ASSERT_TRUE(bare.FS());
  EXPECT_EQ(bare.FS()->Kind(), FSKind::kLocal);
}

TEST(ContextTest, BuildAppliesCallbacksAndSkipsFailures) {
  auto ctx = NewContext(CancelCtx(), "/p");
  std::vector<Message> msgs = {{.Role = "user", .Content = "hi"}};
  EXPECT_EQ(ctx->Build(msgs), msgs);
  ctx->Register("add", [](const std::shared_ptr<Context>&, const std::vector<Message>& in) {
    auto out = in;
    out.push_back({.Role = "system", .Content = "added"});
    return std::expected<std::vector<Message>, Error>(out);
  });
  ctx->Register("fail", [](const std::shared_ptr<Context>&, const std::vector<Message>&) {
    return std::expected<std::vector<Message>, Error>(std::unexpected(Error::New("broken")));
  });
  // The failing callback runs after the one that adds a message; its error is dropped and the list
  // it was given survives, so 1 + 1 = 2 messages remain.
  auto built = ctx->Build(msgs);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[1].Content, "added");
  auto child = ctx->Sub();
  child->ClearCallbacks();
  EXPECT_EQ(child->Build(msgs), msgs);
  EXPECT_EQ(ctx->Build(msgs).size(), 2u);  // the parent keeps its callbacks
}

}  // namespace
}  // namespace mivo
