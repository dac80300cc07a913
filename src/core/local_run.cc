// Process execution of LocalOS: every command runs as a ReapedChild, so whatever it leaves behind
// ends with it, and with this program.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>

#include "core/bounded_output.h"
#include "core/exit_status.h"
#include "core/local_os.h"
#include "core/reaped_child.h"
#include "core/unique_fd.h"

namespace mivo {

namespace {

// Reads what is available without waiting; false once the pipe reached its end.
bool Drain(int fd, BoundedOutput& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.Append(std::string_view(buf, static_cast<size_t>(n)));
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
  int output_fds[2];
  if (::pipe2(output_fds, O_CLOEXEC) != 0) {
    result.err = Errorf("pipe: {}", std::strerror(errno));
    return result;
  }
  UniqueFd output_read(output_fds[0]), output_write(output_fds[1]);
  auto child = ReapedChild::Start(
      name, args, {.stdout_fd = output_write.get(), .stderr_fd = output_write.get()});
  output_write.Reset();
  if (!child) {
    result.err = child.error();
    return result;
  }
  std::stop_callback on_cancel(ctx.StopToken(), [&child] { (*child)->Stop(); });
  ::fcntl(output_read.get(), F_SETFL, O_NONBLOCK);

  BoundedOutput output;
  bool open = true;
  while (true) {
    pollfd fds[2] = {{open ? output_read.get() : -1, POLLIN, 0}, {(*child)->ended_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) open = Drain(output_read.get(), output);
    // Everything of the command has ended: what it wrote is all in the pipe by now.
    if (fds[1].revents != 0) break;
  }
  if (open) Drain(output_read.get(), output);
  ReapedExit exit = (*child)->Wait();
  result.output = output.Text();
  if (exit.stopped) {
    result.err = Error::WithCauses("signal: killed", {ctx.Err()});
  } else {
    result.err = ExitStatusError(exit.status);
  }
  return result;
}

}  // namespace mivo
