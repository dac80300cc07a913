// A real OpenSSH server for the tests: sshd on a free 127.0.0.1 port with a generated host key,
// a generated client key for key authentication, and a temporary HOME for the client side
// (.ssh/known_hosts holding the server's key), so the user's own files are never read.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace mivo::sshfs::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class SshServer {
 public:
  // Why the server cannot run here (not root, no sshd), or "" when it can.
  static std::string Unavailable();

  // `settings_first`: sshd_config lines that take precedence over the usual ones (for sshd the
  // first value of a keyword wins).
  explicit SshServer(std::string settings_first = "");
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Empty when the server is up.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Files of the server and the client: host_key, client_key, authorized_keys, sshd_config.
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  // The client's HOME, with .ssh/known_hosts trusting this server.
  std::string Home() const { return home_.path(); }
  // "ssh-ed25519 AAAA..." of the server.
  std::string HostPublicKey() const;
  // Writes a known_hosts line for this server with another key, as after a reinstall.
  void TrustOtherHostKey();
  void ForgetHostKey();
  // known_hosts trusting this server, no .ssh/config: the state each test starts from.
  void ResetClientFiles();

  // Kills every per-connection process of the server, all of them stopped first so that none can
  // tell the client anything more; the listener stays.
  void DropSessions();
  // Stops (SIGSTOP) / continues every per-connection process: a server that falls silent.
  void FreezeSessions();
  void ThawSessions();
  // Number of per-connection processes.
  int SessionProcessCount() const;
  std::string Log() const;

  // The non-root test user (created when absent) and its password; nullopt when not root.
  static std::optional<std::string> TestUserPassword();
  static constexpr const char* kTestUser = "mivo-sshfs-test";
  // A user whose login shell is fish; false when it cannot be created (fish missing).
  static bool EnsureFishUser();
  static constexpr const char* kFishUser = "mivo-sshfs-fish";
  // A non-root user allowed every command through sudo without a password.
  static bool EnsureSudoUser();
  // A user whose login shell (fish) prints a greeting even when not interactive; false when it
  // cannot be created.
  static bool EnsureChattyUser();
  static constexpr const char* kChattyUser = "mivo-sshfs-chatty";
  static constexpr const char* kSudoUser = "mivo-sshfs-sudo";

 private:
  bool Start();
  void WriteKnownHosts(const std::string& key_line);

  std::string settings_first_;
  mivo::testing::TempDir dir_;
  mivo::testing::TempDir home_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::thread log_reader_;
  mutable std::mutex log_mu_;
  std::string log_;
};

// How many processes on this machine (the server's host) have exactly these arguments.
int CountProcesses(const std::vector<std::string>& argv);
// Kills them, by process id.
void KillProcesses(const std::vector<std::string>& argv);

}  // namespace mivo::sshfs::testing
