// The `search_documentation` tool: a documentation agent answers a query from the project's
// indexed documentation.
#pragma once

#include "core/tool.h"
#include "mivoagent/workflow.h"

namespace mivo::mivoagent {

ToolDef SearchDocumentationToolDef(MivoAgentWorkflow& wf);

}  // namespace mivo::mivoagent
