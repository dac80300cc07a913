// Marking an error that the user has already been shown, so that a layer further up (the screen
// at the end of a request) does not show it a second time. Thread-safe: errors are immutable.
#pragma once

#include "core/error.h"

namespace mivo {

extern const Error ErrShown;  // "error already shown"

// An error with the text of `err` that counts both as `err` (and its causes) and as ErrShown.
// No error stays no error.
Error MarkShown(const Error& err);

}  // namespace mivo
