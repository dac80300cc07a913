// ReapedChild: a program started under a reaper of its own, so that nothing it starts outlives
// it, or this program.
//
// The reaper is a process forked from here that makes itself a child subreaper
// (PR_SET_CHILD_SUBREAPER), leads a new session and starts the program in a process group of its
// own. Whatever the program leaves behind, even a process that started a session of its own or
// was orphaned by a double fork, ends up as the reaper's child. When the program exits, or is
// stopped, or this program goes away (even by SIGKILL), the reaper kills and reaps all of them,
// then reports the program's wait status. A reaper per child, not one for the whole program,
// keeps the leftovers of children that run at the same time apart.
//
// Stop may be called from any thread, also while another waits; everything else is for the one
// owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace mivo {

struct ReapedChildOptions {
  // The descriptors that become the program's standard input, output and error (one may serve
  // several); -1 is /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The program's whole environment, "NAME=value" each; none: this process's.
  std::optional<std::vector<std::string>> env;
  // The directory the program starts in; empty: this process's.
  std::string dir;
  // How long the program's group may take to end after SIGTERM once the child is stopped, before
  // everything is killed; zero: killed at once.
  std::chrono::milliseconds term_grace{0};
};

// How the program ended, once everything of it has.
struct ReapedExit {
  int status = 0;        // the program's wait status
  bool stopped = false;  // it was ended by Stop, or because this program went away
};

class ReapedChild {
 public:
  // Starts `name` (looked up on this process's PATH unless it holds a "/") with `args`. Fails
  // when the program cannot be found or started, or the directory cannot be entered.
  [[nodiscard]] static std::expected<std::unique_ptr<ReapedChild>, Error> Start(
      const std::string& name, const std::vector<std::string>& args,
      const ReapedChildOptions& options);
  // Stops the child and waits for its end.
  ~ReapedChild();
  ReapedChild(const ReapedChild&) = delete;
  ReapedChild& operator=(const ReapedChild&) = delete;

  // The program's pid, which is also its process group id.
  pid_t pid() const { return pid_; }
  // Readable once the program and everything it left behind have ended; then Wait returns at once.
  int ended_fd() const { return report_.get(); }
  // Ends the program as the options say, and everything it left behind. Idempotent.
  void Stop();
  // Waits until everything of the child has ended; the same answer on every call.
  ReapedExit Wait();

 private:
  ReapedChild(pid_t reaper, pid_t pid, UniqueFd stop, UniqueFd report)
      : reaper_(reaper), pid_(pid), stop_(std::move(stop)), report_(std::move(report)) {}

  const pid_t reaper_;
  const pid_t pid_;
  const UniqueFd stop_;    // a socket: a byte, or its closing, tells the reaper to stop the child
  const UniqueFd report_;  // the reaper's report of the end
  std::optional<ReapedExit> exit_;
};

}  // namespace mivo
