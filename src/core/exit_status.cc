/*
 * Turns a raw wait status into an error text: on Linux 768 gives "exit status 3" and 9 gives
 * "signal: killed".
 */
#include "core/exit_status.h"

#include <sys/wait.h>

#include <cctype>
#include <cstring>
#include <string>

namespace mivo {

namespace {

std::string SignalName(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

Error ExitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: {}", SignalName(WTERMSIG(status)));
  // Neither exited nor signalled, for instance stopped: the raw status is shown.
  return Errorf("exit status {}", status);
}

}  // namespace mivo
