// Connection: one authenticated SSH connection (libssh), shared by the SFTP session and by remote
// commands.
//
// Thread-safe. libssh may not be used from two threads at once, so every use of the session, its
// channels and the SFTP session happens inside a Lease, which holds the connection's lock. A
// remote command holds the lock only while it moves data; while it waits for output it releases
// it and sleeps in poll() on the socket, a wake-up descriptor (rung whenever another thread may
// have taken its data off the socket) and its cancellation, so a long command never blocks file
// operations and a cancellation closes the channel at once.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/fs.h"
#include "sshfs/ssh_config.h"

struct ssh_session_struct;
struct sftp_session_struct;
struct sftp_file_struct;
struct ssh_channel_callbacks_struct;

namespace mivo::sshfs {

// The connection failed (the peer went away, the network dropped); the error wraps this.
extern const Error ErrConnectionLost;
// The connection was closed with Close.
extern const Error ErrConnectionClosed;
// The server's host key is not in known_hosts / differs from the one recorded there.
extern const Error ErrHostKeyUnknown;
extern const Error ErrHostKeyChanged;

class Connection {
 public:
  // Connects, verifies the host key and authenticates (NewSSHFS steps 1 to 4).
  static std::expected<std::shared_ptr<Connection>, Error> Dial(const SSHConfig& cfg);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Exclusive use of the session. Releasing it wakes the commands waiting for output.
  class Lease {
   public:
    // `waiter`: the wake-up descriptor of the command taking the lease, which need not be rung.
    explicit Lease(Connection& conn, int waiter = -1);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Why the connection cannot be used (closed or lost); empty when it can.
    Error Unusable() const;
    ssh_session_struct* session() const { return conn_.session_; }
    sftp_session_struct* sftp() const { return conn_.sftp_; }
    // After a failed libssh call: the loss of the connection, when that is the cause (the
    // connection is then marked lost for good); empty otherwise.
    Error CheckLost();
    // Open SFTP files are closed (and freed) by Close; streams must be registered.
    void Track(sftp_file_struct* file) { conn_.open_files_.insert(file); }
    void Untrack(sftp_file_struct* file) { conn_.open_files_.erase(file); }

   private:
    Connection& conn_;
    int waiter_;
    std::unique_lock<std::mutex> lock_;
  };

  // Starts an SFTP session: over the "sftp" subsystem when `exec_line` is empty, otherwise over an
  // exec channel running that line (superuser mode).
  Error StartSftp(const std::string& exec_line);

  // Runs a command line; stdout and stderr are collected together. A non-zero exit status, a
  // signal, a lost connection or a cancellation is an error, returned with the output so far.
  RunResult Exec(const CancelCtx& ctx, const std::string& line);

  // "address:port" of the peer.
  const std::string& RemoteAddr() const { return remote_addr_; }

  // Closes the SFTP session and the connection. A second call does nothing.
  Error Close();

 private:
  Connection() = default;
  void WakeWaiters(int except);
  int AddWaiter();
  void RemoveWaiter(int fd);

  std::mutex mu_;
  ssh_session_struct* session_ = nullptr;   // guarded by mu_
  sftp_session_struct* sftp_ = nullptr;     // guarded by mu_
  std::set<sftp_file_struct*> open_files_;  // guarded by mu_
  Error lost_;                              // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  std::string remote_addr_;                 // set before the connection is shared
  // Superuser mode: the channel carrying the SFTP server, and what it wrote on standard error.
  std::unique_ptr<ssh_channel_callbacks_struct> helper_callbacks_;
  std::string helper_stderr_;  // guarded by mu_

  std::mutex waiters_mu_;
  std::vector<int> waiters_;  // guarded by waiters_mu_: eventfds of waiting commands
};

}  // namespace mivo::sshfs
