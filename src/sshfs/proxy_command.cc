/*
 * Runs a local command whose standard input and output are one end of a socket pair, so that the
 * other end can carry a connection. ProxyCommandArgv and ProxyJumpArgv build argument vectors in
 * the form Start takes. Start spawns the command in its own process group and starts a thread that
 * logs its standard error and keeps the tail, shared with ErrorTail under a mutex. Stop ends the
 * group before it joins that thread, which reads until the pipe closes.
 */
#include "sshfs/proxy_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/strings.h"

extern char** environ;

namespace mivo::sshfs {

namespace {

constexpr size_t kErrorTailBytes = 2048;
// How long a terminated proxy may take to exit before it is killed.
constexpr int kStopGraceMs = 1000;

// None of the accepted characters is special to the shell inside a word; the colon lets IPv6
// addresses through. A leading '-' is refused because the command could read it as an option, an
// empty string because its argument would vanish from the line.
bool IsPlainName(std::string_view s) {
  return !s.empty() && s.front() != '-' && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':';
  });
}

}  // namespace

std::expected<std::unique_ptr<ProxyProcess>, Error> ProxyProcess::Start(
    const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(Error::New("proxy: no command"));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(Errorf("proxy: socketpair: {}", std::strerror(errno)));
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return std::unexpected(Errorf("proxy: pipe: {}", std::strerror(saved)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Copies made by dup2 lose close-on-exec, so of these descriptors the command keeps just 0, 1
  // and 2.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group numbered like its pid, so Stop can signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals survive exec; without this reset the command could start with
  // SIGTERM blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value; errno is not used here.
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(pair[0]);
    ::close(err_pipe[0]);
    return std::unexpected(Errorf("proxy: start {}: {}", argv[0], std::strerror(rc)));
  }
  std::unique_ptr<ProxyProcess> proc(new ProxyProcess());
  proc->pid_ = pid;
  proc->socket_ = pair[0];
  ProxyProcess* raw = proc.get();
  int err_fd = err_pipe[0];
  // The raw pointer stays valid because the destructor joins the thread through Stop. The thread
  // owns err_fd and closes it.
  proc->reader_ = std::thread([raw, err_fd] { raw->ReadErrors(err_fd); });
  return proc;
}

ProxyProcess::~ProxyProcess() {
  Stop();
  if (socket_ >= 0) ::close(socket_);
}

// The caller owns the descriptor from here on; the -1 left behind keeps the destructor from
// closing it.
int ProxyProcess::TakeSocket() { return std::exchange(socket_, -1); }

void ProxyProcess::Stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    // The leader is waited for without being reaped, so that its process group cannot be taken
    // by another process before what it started is killed too.
    siginfo_t info{};
    for (int waited = 0; waited < kStopGraceMs; waited += 10) {
      // With WNOHANG, waitid also returns 0 while the child still runs; a si_pid that is no longer
      // zero tells that it exited.
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        break;
      }
      ::poll(nullptr, 0, 10);
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A second Stop, such as the destructor's, must not signal a pid that may belong to another
    // process by then.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

void ProxyProcess::ReadErrors(int fd) {
  std::string pending;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once all write ends are closed, which is why Start closes its own copy.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Logf("ssh proxy: {}", line);
      std::lock_guard lock(mu_);
      tail_ += line + "\n";
      // Drops the oldest bytes: 2000 kept plus a 100-byte line and its newline make 2101, so 53
      // go.
      if (tail_.size() > kErrorTailBytes) tail_.erase(0, tail_.size() - kErrorTailBytes);
    }
  }
  ::close(fd);
  if (!pending.empty()) {
    Logf("ssh proxy: {}", pending);
    std::lock_guard lock(mu_);
    tail_ += pending;
  }
}

std::string ProxyProcess::ErrorTail() const {
  std::lock_guard lock(mu_);
  return std::string(TrimSpace(tail_));
}

std::expected<std::vector<std::string>, Error> ProxyCommandArgv(const std::string& command,
                                                                const std::string& host,
                                                                const std::string& port,
                                                                const std::string& user,
                                                                const std::string& alias) {
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    // A '%' that ends the command has no token after it and is copied as is.
    if (command[i] != '%' || i + 1 == command.size()) {
      line += command[i];
      continue;
    }
    char token = command[++i];
    const std::string* value = token == 'h'   ? &host
                               : token == 'p' ? &port
                               : token == 'r' ? &user
                               : token == 'n' ? &alias
                                              : nullptr;
    if (token == '%') {
      line += '%';
    } else if (value == nullptr) {
      return std::unexpected(Errorf("ProxyCommand: unknown token %{}", token));
    } else if (!IsPlainName(*value)) {
      return std::unexpected(
          Errorf("ProxyCommand: {} is not a plain name; it is not handed to a shell", *value));
    } else {
      line += *value;
    }
  }
  // With exec a simple command replaces the shell and keeps its pid: "nc %h %p" may become "exec
  // nc example.org 22".
  return std::vector<std::string>{"/bin/sh", "-c", "exec " + line};
}

std::expected<std::vector<std::string>, Error> ProxyJumpArgv(const std::string& jumps,
                                                             const std::string& host,
                                                             const std::string& port,
                                                             const std::string& config_file) {
  std::string_view list = TrimSpace(jumps);
  // Only the last hop is taken apart here: "a,b@c:2222" passes "a" to -J and leaves user "b", host
  // "c" and port "2222".
  size_t last_comma = list.rfind(',');
  std::string before(last_comma == std::string_view::npos ? "" : list.substr(0, last_comma));
  std::string last(
      TrimSpace(last_comma == std::string_view::npos ? list : list.substr(last_comma + 1)));
  // The last hop: [user@]host[:port].
  std::string hop_user, hop_host = last, hop_port;
  if (size_t at = hop_host.rfind('@'); at != std::string::npos) {
    hop_user = hop_host.substr(0, at);
    hop_host.erase(0, at + 1);
  }
  // Only a single colon marks a port; a host with several is an IPv6 address and stays whole.
  if (size_t colon = hop_host.rfind(':');
      colon != std::string::npos && hop_host.find(':') == colon) {
    hop_port = hop_host.substr(colon + 1);
    hop_host.resize(colon);
  }
  if (hop_host.empty() || hop_host.front() == '-' || hop_user.starts_with("-") ||
      hop_port.starts_with("-") || before.starts_with("-")) {
    return std::unexpected(Errorf("ProxyJump {}: malformed jump host", jumps));
  }
  std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes"};
  if (!config_file.empty()) argv.insert(argv.end(), {"-F", config_file});
  if (!before.empty()) argv.insert(argv.end(), {"-J", before});
  if (!hop_user.empty()) argv.insert(argv.end(), {"-l", hop_user});
  if (!hop_port.empty()) argv.insert(argv.end(), {"-p", hop_port});
  // Brackets separate an IPv6 address from the port: "::1" and "22" give "[::1]:22".
  std::string forward =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  argv.insert(argv.end(), {"-W", forward, "--", hop_host});
  return argv;
}

}  // namespace mivo::sshfs
