/*
 * Compares the tools that the workflow registers with a hand-written table of their effects and of
 * the switch that governs each permission. Mismatches walks through the four settings of the two
 * switches, fills a new context through AutoApprove and collects each difference as text, so one
 * run reports them all. A second test checks the coordinator's own, smaller tool list in and out
 * of plan mode. A tool that is added, removed or given another effect needs the same change in the
 * table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mivoagent/all_tools.h"
#include "mivoagent/coordinator.h"
#include "mivoagent/project_context.h"
#include "support/project_settings.h"

namespace mivo::mivoagent {
namespace {

using mivo::testing::SettingsWithProjectFile;

// The switch that lets a tool run without asking; a tool without one always runs.
enum class Gate { kNone, kEdits, kShell };

// The expected side of the comparison: the effect is matched with the tool's definition, the gate
// is turned into a permission by Expected.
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

// A gate matters only while its own switch is off: kEdits with edits off and shell on gives ask,
// kShell under the same switches gives allow.
Permission Expected(Gate gate, bool allow_edits, bool allow_shell) {
  if (gate == Gate::kEdits && !allow_edits) return PermissionAsk;
  if (gate == Gate::kShell && !allow_shell) return PermissionAsk;
  return PermissionAllow;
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
      // A new context for each combination, so that a permission granted under earlier switches
      // cannot hide a missing one.
      auto ctx = NewContext(CancelCtx(), "/p");
      AutoApprove(wf, ctx);
      for (const ToolDef& d : AllToolDefs(wf)) {
        const std::string& name = d.Function.Name;
        // Names add up over the four combinations, so a tool offered under just one of them still
        // counts as registered.
        registered.insert(name);
        auto row = kTools.find(name);
        if (row == kTools.end()) {
          found.push_back(name + ": not in the table");
          // Without a row there is no effect or gate to compare with.
          continue;
        }
        if (d.Effect != row->second.effect) found.push_back(name + ": another effect");
        Permission want = Expected(row->second.gate, edits, shell);
        Permission got = ctx->GetPermission(name);
        if (got != want) {
          found.push_back(fmt::format("{} (allow-edits {}, allow-shell {}): {}, want {}", name,
                                      edits, shell, got, want));
        }
      }
    }
  }
  // The reverse direction: the loop above cannot notice a table row whose tool is gone.
  for (const auto& [name, row] : kTools) {
    if (!registered.contains(name)) found.push_back(name + ": not registered");
  }
  return found;
}

TEST(ToolPermissionsTest, EveryToolGetsThePermissionOfItsEffect) {
  // The table has rows for run_linter and run_tests, so the project file turns both on; a row
  // whose tool is not offered would be reported as not registered.
  std::vector<std::string> found = Mismatches(SettingsWithProjectFile(
      "tools:\n  linter:\n    enabled: true\n  tests:\n    enabled: true\n"));
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// Of its own tools; the tools of MCP servers, when configured, are the servers' to declare.
TEST(ToolPermissionsTest, TheCoordinatorNeverWritesFilesOrRunsCommands) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/");
  for (bool plan_mode : {false, true}) {
    wf.SetPlanMode(plan_mode);
    std::vector<ToolDef> defs = CoordinatorToolDef(wf, ctx);
    // The exact counts make a change to the coordinator's list show up here, even if the new
    // tool's effect is allowed.
    EXPECT_EQ(defs.size(), plan_mode ? 7u : 9u);
    for (const ToolDef& d : defs) {
      SCOPED_TRACE(d.Function.Name);
      EXPECT_NE(d.Effect, ToolEffect::kWritesFiles);
      EXPECT_NE(d.Effect, ToolEffect::kRunsCommands);
    }
  }
}

}  // namespace
}  // namespace mivo::mivoagent
