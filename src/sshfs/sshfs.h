// SSHFS: the FS of a remote host. Files go through one SFTP session, commands through SSH exec
// channels of the same connection. In superuser mode the SFTP server runs under sudo (started
// through an exec channel of that connection) and every command is prefixed with sudo.
//
// Thread-safe: tool calls use it concurrently (see Connection for how libssh use is serialized).
// There is no reconnection: after the connection drops every operation fails with an error that
// wraps ErrConnectionLost. Close ends it; later calls fail with ErrConnectionClosed.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "core/fs.h"
#include "sshfs/connection.h"
#include "sshfs/ssh_config.h"

namespace mivo::sshfs {

class SSHFS : public FS {
 public:
  SSHFS(std::shared_ptr<Connection> conn, bool sudo);
  ~SSHFS() override;

  std::expected<std::unique_ptr<ReadStream>, Error> Open(const std::string& path) override;
  std::expected<std::string, Error> ReadFile(const std::string& path) override;
  // Creates or truncates; `perm` applies only to a new file, so an edit keeps a script executable
  // and a private file private.
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override;
  std::expected<std::vector<DirEntry>, Error> ReadDir(const std::string& path) override;
  std::expected<FileInfo, Error> Stat(const std::string& path) override;
  std::expected<FileInfo, Error> Lstat(const std::string& path) override;
  std::expected<std::string, Error> RealPath(const std::string& path) override;
  // The program runs through "sh -c" in the login user's home directory, each argument one word.
  RunResult Run(const CancelCtx& ctx, const std::string& name,
                const std::vector<std::string>& args) override;
  // The root is followed when it is a symbolic link; nothing below it ever is.
  Error WalkDir(const std::string& root, const WalkDirFunc& fn) override;
  // Backslashes become "/".
  std::string ToSlash(const std::string& path) const override;

  FSKind Kind() const override { return FSKind::kRemote; }
  // RemoteLabel and ConnectedAddr.
  RemoteEndpoint Remote() const override;
  // Ends the SFTP session and the connection; a second call does nothing.
  Error Close() override;

  bool sudo() const { return sudo_; }
  // The target as the user typed it; set by the /ssh command after connecting.
  std::string RemoteLabel() const;
  void SetRemoteLabel(std::string label);
  // The peer's "address:port".
  const std::string& ConnectedAddr() const { return conn_->RemoteAddr(); }

 private:
  std::shared_ptr<Connection> conn_;
  const bool sudo_;
  mutable std::mutex label_mu_;
  std::string remote_label_;  // guarded by label_mu_
};

std::expected<std::shared_ptr<SSHFS>, Error> NewSSHFS(const SSHConfig& cfg);

// Runs a raw command line; its output on success, the error alone otherwise.
std::expected<std::string, Error> runSSHCommand(const CancelCtx& ctx, Connection& conn,
                                                const std::string& line);

}  // namespace mivo::sshfs
