// Process execution of LocalOS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "core/exit_status.h"
#include "core/local_os.h"
#include "core/spawn.h"
#include "core/unique_fd.h"

namespace mivo {

namespace {

// Reads what is available without waiting; false once the pipe reached its end.
bool Drain(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

RunResult LocalOS::Run(const CancelCtx& ctx, const std::string& name,
                       const std::vector<std::string>& args) {
  RunResult result;
  if (Error err = ctx.Err()) {
    result.err = err;
    return result;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.err = Errorf("pipe: {}", std::strerror(errno));
    return result;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  auto spawned = SpawnInNewSession(
      name, args, {.stdin_fd = -1, .stdout_fd = write_end.get(), .stderr_fd = write_end.get()});
  write_end.Reset();
  if (!spawned) {
    result.err = spawned.error();
    return result;
  }
  pid_t pid = *spawned;

  // The child leads its own session, so its process group id is its pid.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd cancel_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_cancel(ctx.StopToken(), [fd = cancel_event.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  bool cancelled = false;
  bool open = true;
  // The pipe can reach its end a moment before the child has finished exiting; killing the group
  // then would turn a clean exit into "signal: killed". So wait for the exit itself.
  while (open || process.get() >= 0) {
    pollfd fds[3] = {{open ? read_end.get() : -1, POLLIN, 0},
                     {cancel_event.get(), POLLIN, 0},
                     {process.get(), POLLIN, 0}};
    int n = ::poll(fds, process.get() >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) open = Drain(read_end.get(), result.output);
    if (fds[1].revents != 0) {
      cancelled = true;
      break;
    }
    if (process.get() >= 0 && fds[2].revents != 0) break;  // the child has exited
  }
  // Nothing of the command may outlive it: take down the rest of its process group, then collect
  // what was written before.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (open) Drain(read_end.get(), result.output);
  if (cancelled) {
    result.err = Error::WithCauses("signal: killed", {ctx.Err()});
  } else {
    result.err = ExitStatusError(status);
  }
  return result;
}

}  // namespace mivo
