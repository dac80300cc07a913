// Process execution of LocalOS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "core/bounded_output.h"
#include "core/local_os.h"

extern char** environ;

namespace mivo {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string SignalName(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: {}", SignalName(WTERMSIG(status)));
  return Errorf("exit status {}", status);
}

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
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.err = Errorf("pipe: {}", std::strerror(errno));
    return result;
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.Reset();
  if (rc != 0) {
    if (rc == ENOENT && name.find('/') == std::string::npos) {
      result.err = Errorf("exec: \"{}\": executable file not found in $PATH", name);
    } else {
      result.err = PathError("fork/exec", name, rc);
    }
    return result;
  }

  // The child leads its own session, so its process group id is its pid.
  Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd cancel_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_cancel(ctx.StopToken(), [fd = cancel_event.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  BoundedOutput output;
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
    if (fds[0].revents != 0) open = Drain(read_end.get(), output);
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
  if (open) Drain(read_end.get(), output);
  result.output = output.Text();
  if (cancelled) {
    result.err = Error::WithCauses("signal: killed", {ctx.Err()});
  } else {
    result.err = ExitError(status);
  }
  return result;
}

}  // namespace mivo
