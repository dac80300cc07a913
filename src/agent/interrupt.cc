/*
 * Defines the error that marks a spent turn budget.
 */
#include "agent/agent.h"

namespace mivo::agent {

const Error InteruptMaxRetries = Error::New("max retries");

}  // namespace mivo::agent
