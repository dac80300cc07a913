// Task extraction: turns the Markdown plan into the workflow's task queue with one tool-less
// model call ("plan-parse") that returns the plan's task sections as a JSON array.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "coding/workflow.h"
#include "core/context.h"
#include "core/error.h"
#include "core/output.h"

namespace mivo::coding {

// The extraction agent's system prompt.
extern const char* const kPlanParseSystemPrompt;

// One element of the extraction model's reply.
struct ParsedPlanTask {
  std::string description;
  std::string prompt;
  std::string subagent_type;
  std::vector<std::string> depends_on;
};

// Fills the queue from the plan when the queue is empty and the plan is not blank. The model call
// reports on `out`. A list extracted while another caller filled the queue, or while the plan
// changed, is dropped, so concurrent extractions never overwrite each other.
Error EnsureTasksFromPlan(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                          OutputChannel& out);

// The JSON array in a model's reply, with Markdown fences and commentary around it removed.
[[nodiscard]] std::expected<std::string, Error> ExtractJSONArray(const std::string& model_output);

// Decodes the array (keys matched without regard to case, unknown keys ignored, null as empty)
// and builds the task list.
[[nodiscard]] std::expected<std::vector<Task>, Error> ParsePlanTasksJSON(const std::string& raw);

// Validates the elements in order and resolves their dependencies; nothing partial on failure.
[[nodiscard]] std::expected<std::vector<Task>, Error> BuildTasksFromParsed(
    const std::vector<ParsedPlanTask>& parsed);

}  // namespace mivo::coding
