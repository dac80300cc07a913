// Connection: one authenticated SSH connection (libssh), shared by the SFTP session and by remote
// commands.
//
// Thread-safe. libssh may not be used from two threads at once, so every use of it happens under a
// Lease: exclusive use of the session, whose wait wakes on cancellation and on its deadline. Once
// connected the session is non-blocking: a lease holder only moves what is ready and nobody holds
// a lease while waiting for the server. A thread that waits for something (an SFTP reply, the end
// of a command) pumps the session under a short lease, then sleeps in poll() on the socket, a
// wake-up descriptor of its own (rung whenever another thread may have taken its data off the
// socket), its cancellation and its deadline.
//
// A silent server cannot hold anyone: every SFTP request, channel open and the connect have a time
// limit; a keepalive thread probes the server after keepalive_interval without a byte from it and
// marks the connection lost after keepalive_max_missed unanswered probes; TCP keepalive is on too.
// A request left without a reply past its limit marks the connection lost as well. Close never
// waits for the server: every waiter wakes and fails with ErrConnectionLost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/fs.h"
#include "sshfs/known_hosts.h"
#include "sshfs/ssh_config.h"

struct ssh_session_struct;
struct ssh_event_struct;
struct ssh_counter_struct;

namespace mivo::sshfs {

class ProxyProcess;
class SftpChannel;

// The connection failed (the peer went away, the network dropped, the server fell silent); the
// error wraps this.
extern const Error ErrConnectionLost;
// The connection was closed with Close.
extern const Error ErrConnectionClosed;
// How long the connection waits for the server.
struct Limits {
  std::chrono::milliseconds request_timeout{30000};  // an SFTP reply, a channel open or exec
  // A server silent for keepalive_interval is probed, again after each further interval, and
  // given up after keepalive_max_missed unanswered probes: a silent server is noticed within
  // 15 seconds, whether a request or a running command waits for it.
  std::chrono::milliseconds keepalive_interval{3000};
  int keepalive_max_missed = 2;
  // From this round trip to the host on, a walk lists the whole tree with one command on the
  // host rather than directory by directory (0: always; the maximum: never).
  std::chrono::microseconds find_from_round_trip{3000};
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, verifies the host key and authenticates (NewSSHFS steps 1 to 4).
  [[nodiscard]] static std::expected<std::shared_ptr<Connection>, Error> Dial(
      const SSHConfig& cfg, const Limits& limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // What ends a wait early: a cancellation, and a time by which the server must have answered
  // (passing it marks the connection lost).
  struct Wait {
    std::stop_token stop;
    std::optional<Clock::time_point> reply_by;
  };
  Wait ReplyWait(std::stop_token stop = {}) const;

  // Exclusive use of the session.
  class Lease {
   public:
    explicit Lease(Connection& conn) : conn_(conn) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Takes the session; an error when the wait ends first or the connection is closed or lost.
    // With `cleanup` a lost (not a closed) connection may still be taken, to release resources.
    Error Acquire(const Wait& wait, bool cleanup = false);
    ssh_session_struct* session() const { return conn_.session_; }
    // The SFTP session, or null before StartSftp.
    SftpChannel* sftp() const { return conn_.sftp_.get(); }
    // Reads what has arrived and writes what can be written, without waiting.
    void Pump() { conn_.Pump(); }
    // Why the connection cannot be used any more (checking libssh's view when held), or empty.
    Error Broken() const;

   private:
    friend class Connection;
    Connection& conn_;
    int wake_fd_ = -1;  // the holder's own wake-up descriptor, not rung on release
    bool held_ = false;
  };

  // Pumps the session, then asks `ready` (under the lease); until it answers true, sleeps until
  // the socket has data, another thread moved data, the wait is cancelled (ErrCanceled) or its
  // reply_by passes (the connection is then lost). `what` names the awaited thing in errors.
  Error Await(const Wait& wait, std::string_view what, const std::function<bool(Lease&)>& ready);

  // Starts the SFTP session: over the "sftp" subsystem when `exec_line` is empty, otherwise over
  // an exec channel running that line (superuser mode). The line reaches the login shell as is.
  Error StartSftp(const std::string& exec_line);

  // Runs POSIX shell code on the host through a fixed "exec /bin/sh -s", the code on the
  // channel's standard input, with TERM and LANG set as SSHConfig says; stdout and stderr are
  // collected together, the code's own standard
  // input is /dev/null. Cancellation ends the command's whole process group on the host. A
  // non-zero exit status, a signal, a lost connection or a cancellation is an error, returned with
  // the output so far. The output keeps its head and tail (see BoundedOutput); with `whole_up_to`,
  // it is kept whole up to that many bytes, and more is an error (output a program parses).
  RunResult Exec(const CancelCtx& ctx, const std::string& code, size_t whole_up_to = 0);

  // "address:port" of the peer.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Why the connection cannot be used any more (it was lost or closed), or empty. Never waits.
  Error Unusable();
  const Limits& limits() const { return limits_; }

  // Closes the SFTP session and the connection without waiting for the server; waiters fail with
  // ErrConnectionLost, later calls with ErrConnectionClosed. A second call does nothing.
  Error Close();

  // A remote command in flight (defined with Exec).
  struct ExecJob;

 private:
  Connection() = default;
  void Pump();
  void CheckBroken();  // with the lease
  void MarkLost(const Error& why);
  void ProcessOrphans();  // with the lease
  void Orphan(std::shared_ptr<ExecJob> job);
  void WakeWaiters(int except);
  int AddWaiter();
  void RemoveWaiter(int fd);
  void KeepAlive(std::stop_token stop);
  void ShutdownSocket();

  Limits limits_;
  std::string remote_addr_;  // set before the connection is shared
  std::string environment_;  // shell code setting LANG and TERM; set before it is shared

  std::mutex mu_;
  std::condition_variable_any lease_cv_;
  std::condition_variable_any ticker_cv_;          // wakes the keepalive thread on loss and Close
  bool busy_ = false;                              // guarded by mu_: a lease is held
  bool closed_ = false;                            // guarded by mu_
  Error lost_;                                     // guarded by mu_
  std::vector<int> waiters_;                       // guarded by mu_: eventfds of waiting threads
  std::vector<std::shared_ptr<ExecJob>> orphans_;  // guarded by mu_: cancelled commands to end
  int socket_fd_ = -1;                             // guarded by mu_; shut down on loss and Close

  // Used only by the lease holder.
  ssh_session_struct* session_ = nullptr;
  ssh_event_struct* event_ = nullptr;
  std::unique_ptr<ssh_counter_struct> rx_counter_;
  uint64_t rx_seen_ = 0;
  Clock::time_point last_rx_;
  int missed_keepalives_ = 0;
  bool moved_ = false;  // the current lease took data off the socket
  std::unique_ptr<SftpChannel> sftp_;
  std::vector<std::shared_ptr<ExecJob>> ending_;  // orphans being ended

  std::jthread keepalive_;
  // The local command carrying the connection, or null; ended after the session is freed.
  std::unique_ptr<ProxyProcess> proxy_;
};

}  // namespace mivo::sshfs
