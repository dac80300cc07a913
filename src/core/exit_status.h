// The error that tells how a child process ended, from its wait status: none for exit status 0,
// "exit status 3", or "signal: killed".
#pragma once

#include "core/error.h"

namespace mivo {

Error ExitStatusError(int wait_status);

}  // namespace mivo
