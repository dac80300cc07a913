/*
 * Defines the closed-channel error once, since Is compares errors by identity.
 */
#include "core/channel.h"

namespace mivo {

const Error ErrChannelClosed = Error::New("channel closed");

}  // namespace mivo
