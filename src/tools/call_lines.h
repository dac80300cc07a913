// The call lines of the built-in tools: what each shows in the transcript when a call starts
// (a KindToolCall event with its label), made from the call's arguments alone. Pure functions,
// safe from any thread; the definitions (defs.h) offer them as their Announce.
#pragma once

#include <nlohmann/json.hpp>

#include "core/output.h"

namespace mivo::tools {

OutputEvent ReadFileCallLine(const nlohmann::json& args);   // "Read": "Reading file a.cc:40"
OutputEvent WriteFileCallLine(const nlohmann::json& args);  // "Write": "Writing file a.cc "
OutputEvent EditFileCallLine(const nlohmann::json& args);   // "Edit": "Updating file a.cc "
OutputEvent ListDirCallLine(const nlohmann::json& args);    // "List Dir": "Listing Directory ."
OutputEvent GlobCallLine(const nlohmann::json& args);       // "Glob": "Glob **/*.cc "
OutputEvent GrepCallLine(const nlohmann::json& args);       // "Grep": "Grepping for x in *.cc"
OutputEvent CommandCallLine(const nlohmann::json& args);    // "BASH": "Executing ls"

}  // namespace mivo::tools
