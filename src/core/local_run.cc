// Process execution of LocalOS.
//
// Every command runs under a reaper of its own: a process forked from here that makes itself a
// child subreaper (PR_SET_CHILD_SUBREAPER), leads a new session and starts the command. Whatever
// the command leaves behind, even a process that started a session of its own or was orphaned by
// a double fork, ends up as the reaper's child. When the command exits, or the run is cancelled,
// or this program goes away, the reaper kills and reaps all of them, then reports the command's
// wait status through a pipe. A reaper per command, not one for the whole program, keeps the
// leftovers of commands that run at the same time apart.
//
// Between fork and exit the reaper calls only async-signal-safe functions: this program has other
// threads, whose locks a forked child must never wait for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include "core/bounded_output.h"
#include "core/exit_status.h"
#include "core/local_os.h"
#include "core/path.h"
#include "core/unique_fd.h"

extern char** environ;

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

// The program file `name` names, found through $PATH as a shell would when it has no "/".
std::expected<std::string, Error> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!name.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

// What the reaper reports when everything of the command has ended.
struct Report {
  int exec_errno = 0;  // why the program could not be started; 0 when it was
  int status = 0;      // the command's wait status
  int cancelled = 0;   // ended because the run was cancelled or this program went away
};

// What the reaper needs, all prepared before the fork.
struct ReaperSetup {
  const char* program;
  char* const* argv;
  int output_fd;  // write end of the output pipe
  int cancel_fd;  // read end: readable once the run is cancelled or this program has gone
  int report_fd;  // write end of the report pipe
};

void WriteFully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// SIGKILLs every child of the calling (single-threaded) process, as the kernel lists them;
// the number listed, or -1 when the list cannot be read.
int KillChildren() {
  // "/proc/self/task/<pid>/children", written without the allocating formatters.
  char path[64] = "/proc/self/task/";
  size_t len = std::strlen(path);
  char digits[16];
  int n_digits = 0;
  for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n_digits++] = static_cast<char>('0' + pid % 10);
  while (n_digits > 0) path[len++] = digits[--n_digits];
  std::memcpy(path + len, "/children", sizeof "/children");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int listed = 0;
  pid_t pid = 0;
  char buf[512];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        ++listed;
        pid = 0;
      }
    }
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ++listed;
  }
  ::close(fd);
  return listed;
}

// Kills and reaps every remaining child until there are none; orphans of the killed ones become
// children in their turn.
void EndAllChildren() {
  while (true) {
    int listed = KillChildren();
    if (listed < 0) return;  // no way to find them: leave them rather than wait forever
    pid_t reaped = ::waitpid(-1, nullptr, listed > 0 ? 0 : WNOHANG);
    if (reaped < 0 && errno != EINTR) return;  // no children left
  }
}

// Closes every descriptor from 3 up but the ones in `keep` (ascending), so neither the reaper
// nor the command holds on to files of this program: pipes of other commands, locks.
void CloseAllBut(std::initializer_list<int> keep) {
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

[[noreturn]] void RunReaper(const ReaperSetup& s) {
  int keep[3] = {s.output_fd, s.cancel_fd, s.report_fd};
  std::sort(std::begin(keep), std::end(keep));
  CloseAllBut({keep[0], keep[1], keep[2]});
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Report report;
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    report.exec_errno = errno;
    WriteFully(s.report_fd, &report, sizeof report);
    ::_exit(0);
  }
  pid_t command = ::fork();
  if (command == 0) {
    // The command: its own process group, stdin from /dev/null, both outputs into the pipe,
    // every signal as a fresh program expects it.
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) ::dup2(null_fd, 0);
    ::dup2(s.output_fd, 1);
    ::dup2(s.output_fd, 2);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.program, s.argv, environ);
    int e = errno;
    WriteFully(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  ::close(s.output_fd);
  if (command < 0) {
    report.exec_errno = errno;
    WriteFully(s.report_fd, &report, sizeof report);
    ::_exit(0);
  }
  ::setpgid(command, command);
  // Nothing comes through when the program was started: the pipe closed on exec.
  while (::read(exec_pipe[0], &report.exec_errno, sizeof report.exec_errno) < 0 &&
         errno == EINTR) {
  }
  ::close(exec_pipe[0]);

  int process = static_cast<int>(::syscall(SYS_pidfd_open, command, 0));
  while (process >= 0) {
    pollfd fds[2] = {{process, POLLIN, 0}, {s.cancel_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      report.cancelled = 1;
      ::kill(-command, SIGKILL);
      ::kill(command, SIGKILL);
    }
    break;
  }
  while (::waitpid(command, &report.status, 0) < 0 && errno == EINTR) {
  }
  EndAllChildren();
  WriteFully(s.report_fd, &report, sizeof report);
  ::_exit(0);
}

}  // namespace

RunResult LocalOS::Run(const CancelCtx& ctx, const std::string& name,
                       const std::vector<std::string>& args) {
  RunResult result;
  if (Error err = ctx.Err()) {
    result.err = err;
    return result;
  }
  auto program = FindProgram(name);
  if (!program) {
    result.err = program.error();
    return result;
  }
  int output_fds[2], cancel_fds[2], report_fds[2];
  if (::pipe2(output_fds, O_CLOEXEC) != 0) {
    result.err = Errorf("pipe: {}", std::strerror(errno));
    return result;
  }
  UniqueFd output_read(output_fds[0]), output_write(output_fds[1]);
  if (::pipe2(cancel_fds, O_CLOEXEC) != 0) {
    result.err = Errorf("pipe: {}", std::strerror(errno));
    return result;
  }
  UniqueFd cancel_read(cancel_fds[0]), cancel_write(cancel_fds[1]);
  if (::pipe2(report_fds, O_CLOEXEC) != 0) {
    result.err = Errorf("pipe: {}", std::strerror(errno));
    return result;
  }
  UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ReaperSetup setup{program->c_str(), argv.data(), output_write.get(), cancel_read.get(),
                    report_write.get()};

  pid_t reaper = ::fork();
  if (reaper == 0) RunReaper(setup);
  int fork_errno = errno;
  output_write.Reset();
  cancel_read.Reset();
  report_write.Reset();
  if (reaper < 0) {
    result.err = PathError("fork/exec", name, fork_errno);
    return result;
  }

  UniqueFd cancel_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_cancel(ctx.StopToken(), [fd = cancel_event.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  ::fcntl(output_read.get(), F_SETFL, O_NONBLOCK);

  BoundedOutput output;
  Report report;
  report.status = SIGKILL;  // as good as killed if the reaper dies without a word
  bool open = true;
  bool cancel_sent = false;
  while (true) {
    pollfd fds[3] = {{open ? output_read.get() : -1, POLLIN, 0},
                     {cancel_sent ? -1 : cancel_event.get(), POLLIN, 0},
                     {report_read.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) open = Drain(output_read.get(), output);
    if (fds[1].revents != 0) {
      char stop = 1;
      WriteFully(cancel_write.get(), &stop, 1);
      cancel_sent = true;
    }
    if (fds[2].revents != 0) {
      // Everything of the command has ended: what it wrote is all in the pipe by now.
      Report got;
      ssize_t n = ::read(report_read.get(), &got, sizeof got);
      if (n < 0 && errno == EINTR) continue;
      if (n == sizeof got) report = got;
      break;
    }
  }
  if (open) Drain(output_read.get(), output);
  while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
  }
  result.output = output.Text();
  if (report.exec_errno != 0) {
    result.err = PathError("fork/exec", name, report.exec_errno);
  } else if (report.cancelled != 0) {
    result.err = Error::WithCauses("signal: killed", {ctx.Err()});
  } else {
    result.err = ExitStatusError(report.status);
  }
  return result;
}

}  // namespace mivo
