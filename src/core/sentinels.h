// Shared sentinel errors of the core package. Compare with Is().
#pragma once

#include "core/error.h"

namespace mivo {

extern const Error ErrUnknownCommand;  // "unknown command"

}  // namespace mivo
