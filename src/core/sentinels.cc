/*
 * Gives the unknown-command sentinel its one definition and its text.
 */
#include "core/sentinels.h"

namespace mivo {

const Error ErrUnknownCommand = Error::New("unknown command");

}  // namespace mivo
