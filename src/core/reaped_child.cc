// Between fork and exit the reaper calls only async-signal-safe functions: this program has other
// threads, whose locks a forked child must never wait for. Everything it needs is prepared before
// the fork.
#include "core/reaped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/local_os.h"

extern char** environ;

namespace mivo {

namespace {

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

// The reaper's first report, once the program runs or could not be started.
struct StartReport {
  int error = 0;         // errno of the step that failed; 0 when the program runs
  int in_directory = 0;  // the step was entering the directory, not starting the program
  pid_t pid = 0;
};

// Its last, when everything of the program has ended.
struct EndReport {
  int status = 0;
  int stopped = 0;
};

// What the reaper needs, all prepared before the fork.
struct ReaperSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int std_fds[3];   // -1: /dev/null
  int stop_fd;      // readable once the child is to stop, or this program has gone
  int report_fd;    // write end of the report pipe
  int term_grace_ms;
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

// Reads one record, waiting for it; false when the pipe ended first.
template <typename T>
bool ReadRecord(int fd, T& record) {
  ssize_t n;
  while ((n = ::read(fd, &record, sizeof record)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof record);
}

// SIGKILLs every child of the calling (single-threaded) process, as the kernel lists them;
// the number listed, or -1 when the list cannot be read.
int KillChildren() {
  // "/proc/self/task/<pid>/children", written without the allocating formatters.
  char path[64] = "/proc/self/task/";
  size_t len = std::strlen(path);
  char digits[16];
  int n_digits = 0;
  for (pid_t pid = ::getpid(); pid > 0; pid /= 10) {
    digits[n_digits++] = static_cast<char>('0' + pid % 10);
  }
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

// Closes every descriptor from 3 up but the `n` in `keep` (ascending), so neither the reaper nor
// the program holds on to files of this program: pipes of other children, locks.
void CloseAllBut(const int* keep, int n) {
  unsigned from = 3;
  for (int i = 0; i < n; ++i) {
    if (keep[i] < 3 || static_cast<unsigned>(keep[i]) < from) continue;
    if (static_cast<unsigned>(keep[i]) > from) {
      ::close_range(from, static_cast<unsigned>(keep[i]) - 1, 0);
    }
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// In the program's process, before exec: its own process group, the standard descriptors, every
// signal as a fresh program expects it. Returns only when exec failed, with the report to send.
StartReport ExecProgram(const ReaperSetup& s) {
  ::setpgid(0, 0);
  for (int target = 0; target < 3; ++target) {
    int fd = s.std_fds[target];
    if (fd < 0) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd >= 0 && fd != target) ::dup2(fd, target);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (s.dir != nullptr && ::chdir(s.dir) != 0) return {errno, 1, 0};
  ::execve(s.program, s.argv, s.envp);
  return {errno, 0, 0};
}

// Ends the program: SIGTERM to its group and the grace to end, then SIGKILL.
void StopProgram(const ReaperSetup& s, pid_t program, int process_fd) {
  if (s.term_grace_ms > 0) {
    ::kill(-program, SIGTERM);
    pollfd exited = {process_fd, POLLIN, 0};
    while (process_fd >= 0 && ::poll(&exited, 1, s.term_grace_ms) < 0 && errno == EINTR) {
    }
  }
  ::kill(-program, SIGKILL);
  ::kill(program, SIGKILL);
}

[[noreturn]] void RunReaper(const ReaperSetup& s) {
  int keep[5] = {s.std_fds[0], s.std_fds[1], s.std_fds[2], s.stop_fd, s.report_fd};
  std::sort(std::begin(keep), std::end(keep));
  CloseAllBut(keep, 5);
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  StartReport start;
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    start.error = errno;
    WriteFully(s.report_fd, &start, sizeof start);
    ::_exit(0);
  }
  pid_t program = ::fork();
  if (program == 0) {
    StartReport failed = ExecProgram(s);
    WriteFully(exec_pipe[1], &failed, sizeof failed);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  for (int fd : s.std_fds) {
    if (fd >= 0) ::close(fd);
  }
  if (program < 0) {
    start.error = errno;
    WriteFully(s.report_fd, &start, sizeof start);
    ::_exit(0);
  }
  ::setpgid(program, program);
  // Nothing comes through when the program was started: the pipe closed on exec.
  if (!ReadRecord(exec_pipe[0], start)) start = {};
  ::close(exec_pipe[0]);
  start.pid = program;
  WriteFully(s.report_fd, &start, sizeof start);

  EndReport end;
  int process = start.error != 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  while (process >= 0) {
    pollfd fds[2] = {{process, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents == 0 && fds[1].revents != 0) {
      end.stopped = 1;
      StopProgram(s, program, process);
    }
    break;
  }
  while (::waitpid(program, &end.status, 0) < 0 && errno == EINTR) {
  }
  EndAllChildren();
  WriteFully(s.report_fd, &end, sizeof end);
  ::_exit(0);
}

}  // namespace

std::expected<std::unique_ptr<ReapedChild>, Error> ReapedChild::Start(
    const std::string& name, const std::vector<std::string>& args,
    const ReapedChildOptions& options) {
  auto program = FindProgram(name);
  if (!program) return std::unexpected(program.error());
  int stop_fds[2], report_fds[2];
  // A socket rather than a pipe: a stop sent after the reaper has gone must not raise SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop_fds) != 0) {
    return std::unexpected(Errorf("socketpair: {}", std::strerror(errno)));
  }
  UniqueFd stop_send(stop_fds[0]), stop_receive(stop_fds[1]);
  if (::pipe2(report_fds, O_CLOEXEC) != 0) {
    return std::unexpected(Errorf("pipe: {}", std::strerror(errno)));
  }
  UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  ReaperSetup setup{program->c_str(),
                    argv.data(),
                    options.env ? envp.data() : environ,
                    options.dir.empty() ? nullptr : options.dir.c_str(),
                    {options.stdin_fd, options.stdout_fd, options.stderr_fd},
                    stop_receive.get(),
                    report_write.get(),
                    static_cast<int>(options.term_grace.count())};

  pid_t reaper = ::fork();
  if (reaper == 0) RunReaper(setup);
  int fork_errno = errno;
  stop_receive.Reset();
  report_write.Reset();
  if (reaper < 0) return std::unexpected(PathError("fork/exec", name, fork_errno));

  StartReport start;
  if (!ReadRecord(report_read.get(), start)) start.error = ECHILD;
  if (start.error == 0) {
    return std::unique_ptr<ReapedChild>(
        new ReapedChild(reaper, start.pid, std::move(stop_send), std::move(report_read)));
  }
  while (::waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (start.in_directory != 0) return std::unexpected(PathError("chdir", options.dir, start.error));
  return std::unexpected(PathError("fork/exec", name, start.error));
}

ReapedChild::~ReapedChild() {
  Stop();
  Wait();
}

void ReapedChild::Stop() {
  char stop = 1;
  while (::send(stop_.get(), &stop, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

ReapedExit ReapedChild::Wait() {
  if (exit_) return *exit_;
  EndReport end;
  // As good as killed if the reaper dies without a word.
  if (!ReadRecord(report_.get(), end)) end = {SIGKILL, 0};
  while (::waitpid(reaper_, nullptr, 0) < 0 && errno == EINTR) {
  }
  exit_ = ReapedExit{end.status, end.stopped != 0};
  return *exit_;
}

}  // namespace mivo
