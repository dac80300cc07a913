/*
 * Adds a marker cause to an error, at most once per error.
 */
#include "core/shown_error.h"

namespace mivo {

const Error ErrShown = Error::New("error already shown");

Error MarkShown(const Error& err) {
  if (!err || Is(err, ErrShown)) return err;
  return Error::WithCauses(err.Text(), {err, ErrShown});
}

}  // namespace mivo
