#include "mivoagent/all_tools.h"

#include "mivoagent/git_tools.h"
#include "mivoagent/knowledge_tool.h"
#include "mivoagent/plan_tools.h"
#include "mivoagent/subagent.h"
#include "tools/defs.h"

namespace mivo::mivoagent {

std::vector<ToolDef> AllToolDefs(MivoAgentWorkflow& wf) {
  std::vector<ToolDef> defs = tools::DefsWithConfig(wf.Settings().tools);
  defs.push_back(SearchDocumentationToolDef(wf));
  defs.push_back(ExplorerToolDef(wf));
  for (ToolDef& d : AllPlanDefs(wf)) defs.push_back(std::move(d));
  defs.push_back(GitAddToolDef(wf));
  defs.push_back(GitCommitToolDef(wf));
  return defs;
}

}  // namespace mivo::mivoagent
