// Kinds of failure that end a request, for front ends that report why a run failed (the headless
// JSON result). Each is a sentinel (beside ErrPermission of fs.h) that a failure carries beside its
// own cause; test with Is().
#pragma once

#include "core/error.h"

namespace mivo {

extern const Error ErrModelServer;      // the model server failed or refused the request
extern const Error ErrContextOverflow;  // the model server refused a prompt longer than its window
extern const Error ErrMaxPasses;        // the request used up its passes without finishing

// `err` from a model server, marked ErrModelServer (and ErrContextOverflow when the server says
// the prompt did not fit), its text unchanged. No error and cancellations come back as they are.
Error ModelServerFailure(const Error& err);

// `err` marked with `kind`, its text unchanged; no error stays no error.
Error MarkFailure(const Error& err, const Error& kind);

}  // namespace mivo
