// ProxyProcess: a local command (a ProxyCommand, or "ssh -W" through jump hosts) whose standard
// input and output carry the SSH connection to the server; the connection gets the other end of
// a socket pair in place of a TCP socket. The command's standard error goes to the log, and the
// last of it is kept for the error of a failed connection. Thread-safe.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace mivo::sshfs {

class ProxyProcess {
 public:
  // Starts `argv` (argv[0] looked up in PATH) in a process group of its own.
  [[nodiscard]] static std::expected<std::unique_ptr<ProxyProcess>, Error> Start(
      const std::vector<std::string>& argv);
  // Stop() unless done already.
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // The connection's end of the socket pair; the caller owns it. -1 after the first call.
  int TakeSocket();
  // Ends the command's whole process group (TERM, then KILL if it lingers), reaps it and reads the
  // rest of its standard error. A second call does nothing.
  void Stop();
  // The last lines the command wrote to its standard error, trimmed.
  std::string ErrorTail() const;

 private:
  ProxyProcess() = default;
  void ReadErrors(int fd);

  pid_t pid_ = -1;
  int socket_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string tail_;  // guarded by mu_
};

// The command line of a ProxyCommand value with ssh's tokens expanded: "%h" the host name, "%p"
// the port, "%r" the remote user, "%n" the host as typed, "%%" a "%"; run as "exec <line>" by
// /bin/sh, as ssh does. A host name or user with anything but letters, digits and "._-" is
// refused, since it would be read by the shell.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ProxyCommandArgv(
    const std::string& command, const std::string& host, const std::string& port,
    const std::string& user, const std::string& alias);

// "ssh -W" to host:port through the comma-separated jump hosts of a ProxyJump value, each
// "[user@]host[:port]"; the last hop is the one the system ssh client connects to, the ones before
// it are handed on as its own ProxyJump. `config_file` is the configuration the hops resolve in.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ProxyJumpArgv(
    const std::string& jumps, const std::string& host, const std::string& port,
    const std::string& config_file);

}  // namespace mivo::sshfs
