// The tools offered in the tests of calls written as text: a file reader with a required path and
// an integer limit, and a command runner with a boolean.
#pragma once

#include <vector>

#include "core/tool.h"

namespace mivo::ai {

inline std::vector<ToolDef> TextTools() {
  ToolDef read(ToolEffect::kReadOnly);
  read.Function.Name = "read_file";
  read.Function.Description = "Reads a file.";
  read.Function.Parameters =
      JSONSchema{.Required = {"path"},
                 .Properties = {{"path", {"string", "the file"}}, {"limit", {"integer", "lines"}}}};
  ToolDef run(ToolEffect::kRunsCommands);
  run.Function.Name = "run";
  run.Function.Description = "Runs a command.";
  run.Function.Parameters = JSONSchema{
      .Required = {"command"},
      .Properties = {{"command", {"string", "the command"}}, {"background", {"boolean", ""}}}};
  return {read, run};
}

}  // namespace mivo::ai
