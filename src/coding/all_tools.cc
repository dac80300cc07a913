/*
 * Joins the configured tools, documentation search, explorer, plan tools and git tools into one
 * list, in that order; the configured ones also take the workflow's command policy, the others
 * just `wf`.
 */
#include "coding/all_tools.h"

#include "coding/git/git_tools.h"
#include "coding/knowledge_tool.h"
#include "coding/plan/plan_tools.h"
#include "coding/subagent.h"
#include "tools/defs.h"

namespace mivo::coding {

std::vector<ToolDef> AllToolDefs(MivoAgentWorkflow& wf) {
  std::vector<ToolDef> defs = tools::DefsWithConfig(wf.Settings().tools, wf.CommandPolicy());
  defs.push_back(SearchDocumentationToolDef(wf));
  defs.push_back(ExplorerToolDef(wf));
  for (ToolDef& d : AllPlanDefs(wf)) defs.push_back(std::move(d));
  defs.push_back(GitAddToolDef(wf));
  defs.push_back(GitCommitToolDef(wf));
  return defs;
}

}  // namespace mivo::coding
