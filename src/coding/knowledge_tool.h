// The `search_documentation` tool: a documentation agent answers a query from the project's
// indexed documentation.
#pragma once

#include "coding/workflow.h"
#include "core/tool.h"

namespace mivo::coding {

ToolDef SearchDocumentationToolDef(MivoAgentWorkflow& wf);

}  // namespace mivo::coding
