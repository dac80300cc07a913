/*
 * Holds the system prompt with which EnsureTasksFromPlan has a model turn the Markdown plan into a
 * JSON task list.
 */
#include "coding/plan/plan_parse.h"

namespace mivo::coding {

// The keys must match the fields of ParsedPlanTask, and the reply passes through ExtractJSONArray
// and ParsePlanTasksJSON, so a change of format here needs one there. The prompt is copied
// verbatim because PlanExecute gives the sub-agent only the task's description, prompt and type.
// In this raw string, \n stays a backslash and an n, which is how the example shows a valid JSON
// escape. The header's extern declaration must be seen first, since a const at namespace scope
// would otherwise be local to its file.
const char* const kPlanParseSystemPrompt =
    R"(You convert an implementation plan written in Markdown into an execution task list for automated sub-agents.

# Output format

Reply with ONLY a JSON array. No Markdown code fences, no commentary, no text before or after the array.

Each element is an object with these keys:
- "description" (string, required, non-empty): a short label of three to seven words taken from the task's heading.
- "prompt" (string, required, non-empty): the FULL "### Task N" section of the plan, copied verbatim from its heading through the end of its Steps, including any Done when, Testing and Depends on lines, goals, in scope and out of scope, and Touches lines. Copy it exactly; do not summarise, shorten or rephrase. The sub-agent that runs the task sees nothing but this text.
- "subagent_type" (string, optional): "general" (makes changes, runs commands) or "explorer" (read-only investigation). Use lower case. Default "general".
- "depends_on" (array of strings, optional): for each earlier task this task needs, that task's "description", character for character. Empty or omitted when the task depends on nothing.

# Rules

- One object per top-level task section of the plan, in plan order: the same number of tasks and the same order as the plan.
- Do not add rows for investigation-only work, summaries or anything that is not a task section of the plan.
- Give every task a unique description.
- Dependencies must point only to tasks that come EARLIER in the array, never to the task itself or to a later task, so the graph has no cycles.
- Escape the text correctly as JSON strings (newlines as \n, quotes as \", backslashes as \\).

# Example

[
  {"description": "Add config loader", "prompt": "### Task 1: Add config loader\n...", "subagent_type": "general", "depends_on": []},
  {"description": "Wire loader into startup", "prompt": "### Task 2: Wire loader into startup\n...", "subagent_type": "general", "depends_on": ["Add config loader"]}
])";

}  // namespace mivo::coding
