// Shared sentinel errors and values of the core package. Compare with Is().
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mivo {

extern const Error ErrUnknownCommand;  // "unknown command"
extern const Error ErrEmptyResult;     // "no matching result found"

// Model names offered by the /model command.
extern const std::vector<std::string> ModelList;

}  // namespace mivo
