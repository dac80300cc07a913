#include "agent/agent.h"

namespace mivo::agent {

const Error BreakLoop = Error::New("No error -> break the loop");
const Error InteruptMaxRetries = Error::New("max retries");

Error InteruptLoop(const Error& inner) {
  return Error::WithCauses(inner.Text(), {BreakLoop, inner});
}

}  // namespace mivo::agent
