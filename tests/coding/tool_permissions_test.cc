#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "coding/all_tools.h"
#include "coding/coordinator.h"
#include "coding/project_context.h"
#include "support/project_settings.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::coding {
namespace {

using mivo::testing::Call;
using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using mivo::testing::ScriptedReply;
using mivo::testing::SettingsWithProjectFile;

// The switch that lets a tool run without asking; a tool without one always runs.
enum class Gate { kNone, kEdits, kShell };

struct Row {
  ToolEffect effect;
  Gate gate;
};

constexpr Row kReads = {ToolEffect::kReadOnly, Gate::kNone};
constexpr Row kSteers = {ToolEffect::kSteersWorkflow, Gate::kNone};
constexpr Row kFixedCommands = {ToolEffect::kRunsFixedCommands, Gate::kNone};

// Every tool the workflow offers: what it does, and which switch spares the user the question.
const std::map<std::string, Row> kTools = {
    {"read_file", kReads},
    {"write_file", {ToolEffect::kWritesFiles, Gate::kEdits}},
    {"edit_file", {ToolEffect::kWritesFiles, Gate::kEdits}},
    {"list_dir", kReads},
    {"glob", kReads},
    {"grep", kReads},
    {"run_command", {ToolEffect::kRunsCommands, Gate::kShell}},
    {"ask_question", {ToolEffect::kAsksUser, Gate::kNone}},
    {"run_linter", kFixedCommands},
    {"run_tests", kFixedCommands},
    {"search_documentation", kReads},
    {"explorer", kReads},
    {"agent", kSteers},
    {"plan_enter", kSteers},
    {"plan_exit", kSteers},
    {"plan_edit", kSteers},
    {"plan_write", kSteers},
    {"plan_read", kReads},
    {"tasks_read", kReads},
    {"git_add", kFixedCommands},
    {"git_commit", kFixedCommands},
};

Permission Expected(Gate gate, bool allow_edits, bool allow_shell) {
  if (gate == Gate::kEdits && !allow_edits) return Permission::kAsk;
  if (gate == Gate::kShell && !allow_shell) return Permission::kAsk;
  return Permission::kAllow;
}

// How the registered tools and their permissions under each setting of the switches differ from
// the table.
std::vector<std::string> Mismatches(const settings::Settings& settings) {
  std::vector<std::string> found;
  std::set<std::string> registered;
  MivoAgentWorkflow wf(std::make_shared<const settings::Settings>(settings));
  for (bool edits : {false, true}) {
    for (bool shell : {false, true}) {
      wf.SetAllowEdits(edits);
      wf.SetAllowShell(shell);
      auto ctx = NewContext(CancelCtx(), "/p");
      AutoApprove(wf, ctx);
      for (const ToolDef& d : AllToolDefs(wf)) {
        const std::string& name = d.Function.Name;
        registered.insert(name);
        auto row = kTools.find(name);
        if (row == kTools.end()) {
          found.push_back(name + ": not in the table");
          continue;
        }
        if (d.Effect != row->second.effect) found.push_back(name + ": another effect");
        Permission want = Expected(row->second.gate, edits, shell);
        Permission got = ctx->GetPermission(name, d.Effect);
        if (got != want) {
          found.push_back(fmt::format("{} (allow-edits {}, allow-shell {}): {}, want {}", name,
                                      edits, shell, PermissionName(got), PermissionName(want)));
        }
      }
    }
  }
  for (const auto& [name, row] : kTools) {
    if (!registered.contains(name)) found.push_back(name + ": not registered");
  }
  return found;
}

TEST(ToolPermissionsTest, EveryToolGetsThePermissionOfItsEffect) {
  std::vector<std::string> found = Mismatches(SettingsWithProjectFile(
      "tools:\n  linter:\n    enabled: true\n  tests:\n    enabled: true\n"));
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The checks and the git steps run what the project's files say (its Makefile, git's hooks and
// configuration): in a project the user did not trust they asked nothing and ran it.
TEST(ToolPermissionsTest, RegressionFixedCommandsRanUnaskedInAProjectNotTrusted) {
  settings::Settings s = SettingsWithProjectFile("tools:\n  linter:\n    enabled: true\n");
  s.permissions.project_trusted = false;
  MivoAgentWorkflow wf(std::make_shared<const settings::Settings>(s));
  for (bool shell : {false, true}) {
    wf.SetAllowEdits(true);
    wf.SetAllowShell(shell);
    auto ctx = NewContext(CancelCtx(), "/p");
    AutoApprove(wf, ctx);
    std::set<std::string> fixed;
    for (const ToolDef& d : AllToolDefs(wf)) {
      if (d.Effect != ToolEffect::kRunsFixedCommands) continue;
      fixed.insert(d.Function.Name);
      EXPECT_EQ(ctx->GetPermission(d.Function.Name, d.Effect),
                shell ? Permission::kAllow : Permission::kAsk)
          << d.Function.Name << " with allow-shell " << shell;
    }
    EXPECT_EQ(fixed, (std::set<std::string>{"git_add", "git_commit", "run_linter"}));
  }
}

// Of its own tools; the tools of MCP servers, when configured, are the servers' to declare.
TEST(ToolPermissionsTest, TheCoordinatorNeverWritesFilesOrRunsCommands) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/");
  for (bool plan_mode : {false, true}) {
    wf.SetPlanMode(plan_mode);
    std::vector<ToolDef> defs = CoordinatorToolDef(wf, ctx);
    EXPECT_EQ(defs.size(), plan_mode ? 7u : 9u);
    for (const ToolDef& d : defs) {
      SCOPED_TRACE(d.Function.Name);
      EXPECT_NE(d.Effect, ToolEffect::kWritesFiles);
      EXPECT_NE(d.Effect, ToolEffect::kRunsCommands);
      // While planning not even the fixed commands: no git steps.
      if (plan_mode) {
        EXPECT_NE(d.Effect, ToolEffect::kRunsFixedCommands);
      }
    }
  }
}

// A tool that no list names, run by an agent of the workflow under the permissions that the
// switches give: what it did, and what the user was asked.
class UnlistedToolTest : public ::testing::Test {
 protected:
  struct Outcome {
    bool ran = false;
    std::string result;  // what the model saw
    size_t questions = 0;
  };

  Outcome RunUnlisted(ToolEffect effect, const std::vector<std::string>& answers) {
    Outcome outcome;
    ToolDef tool(
        effect, {.Name = "patch_file"},
        [&outcome](const std::shared_ptr<Context>&, const nlohmann::json&, OutputChannel&) {
          outcome.ran = true;
          return ToolResult{"patched", {}};
        });
    AutoApprove(wf, ctx);
    auto backend = std::make_shared<ScriptedBackend>(
        std::vector<ScriptedReply>{{.calls = {Call("patch_file")}}, {.content = "done"}});
    RecordingOutput out(answers);
    agent::Agent a = agent::New("t", backend, "s", {tool}, false, ctx, 0);
    agent::RunResult r = agent::RunWithHistory(ctx, a, {}, "go", out);
    EXPECT_FALSE(r.err) << r.err.Text();
    outcome.result = r.history.at(2).Content;
    outcome.questions = out.Events(KindQuestion).size();
    return outcome;
  }

  MivoAgentWorkflow wf;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), "/p");
};

// Permissions were entries written for the tools of one list, and a tool with no entry ran: a
// file-changing tool that the list missed wrote without asking.
TEST_F(UnlistedToolTest, AFileChangingToolMissingFromEveryListStillAsks) {
  for (const ToolDef& d : AllToolDefs(wf)) ASSERT_NE(d.Function.Name, "patch_file");
  Outcome refused = RunUnlisted(ToolEffect::kWritesFiles, {"no"});
  EXPECT_EQ(ctx->PermissionEntry("patch_file"), std::nullopt);
  EXPECT_FALSE(refused.ran);
  EXPECT_EQ(refused.questions, 1u);
  EXPECT_EQ(refused.result, "error: tool 'patch_file' execution denied by user");

  wf.SetAllowEdits(true);  // /allow-edits spares it the question like every other writer
  Outcome allowed = RunUnlisted(ToolEffect::kWritesFiles, {});
  EXPECT_TRUE(allowed.ran);
  EXPECT_EQ(allowed.questions, 0u);
  EXPECT_EQ(allowed.result, "patched");
}

TEST_F(UnlistedToolTest, AToolOfUnknownEffectAsksWhateverTheSwitches) {
  const ToolEffect kUnknown = static_cast<ToolEffect>(42);
  wf.SetAllowEdits(true);
  wf.SetAllowShell(true);
  Outcome refused = RunUnlisted(kUnknown, {""});  // nobody there to answer
  EXPECT_FALSE(refused.ran);
  EXPECT_EQ(refused.questions, 1u);
  EXPECT_EQ(refused.result, "error: tool 'patch_file' execution denied by user");
  Outcome accepted = RunUnlisted(kUnknown, {"yes"});
  EXPECT_TRUE(accepted.ran);
  EXPECT_EQ(accepted.result, "patched");
}

}  // namespace
}  // namespace mivo::coding
