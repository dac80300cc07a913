// Fitting a tool call's arguments to the tool's parameter schema. Models, local ones above all,
// write numbers, booleans and lists as strings, or leave out a required field; a plain mistake is
// mended here and anything else is named in a short error the model can act on. Pure functions;
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/tool.h"

namespace mivo {

// Converts, in place, every argument whose value is a string that plainly means the type its
// property declares ("12" for an integer, "true" for a boolean, "[...]" for an array or object).
// Returns an error naming the tool and the first field that still does not fit: a required field
// that is missing ("read_file: missing path") or a value of the wrong type ("read_file: limit
// must be an integer"). A tool without a schema, or arguments that are not an object, are left
// to the tool.
Error FitArguments(const ToolFuncDef& def, nlohmann::json& args);

}  // namespace mivo
